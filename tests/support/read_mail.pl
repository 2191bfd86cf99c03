#!/usr/bin/perl
# Reads a stored message as a mail reader shows it, with Perl's MIME-tools (MIME::Parser), and
# prints the lines that read_mail.py prints (see there): the subject, each leaf part with its type,
# charset, file name and decoded content, the text of the HTML copy's <pre> block, and the
# parser's warnings and errors as defects.
#
#   read_mail.pl FILE
use strict;
use warnings;

use Encode qw(decode encode);
use HTML::Parser;
use MIME::Parser;

sub hexed {
    my ($text) = @_;
    return '-' unless defined $text;
    return unpack('H*', Encode::is_utf8($text) ? encode('UTF-8', $text) : $text);
}

# The text inside the <pre> blocks of an HTML document (entities decoded), the tags inside them
# and the charset that its <meta> names.
sub pre_text {
    my ($html) = @_;
    my ($depth, $text, $markup, $meta) = (0, '', 0, '-');
    my $parser = HTML::Parser->new(
        api_version => 3,
        start_h     => [sub {
            my ($tag, $attr) = @_;
            $meta = $1 if $tag eq 'meta' && ($attr->{content} // '') =~ /charset=([^;\s]+)/;
            $markup++ if $depth;
            $depth++ if $tag eq 'pre';
        }, 'tagname, attr'],
        end_h       => [sub {
            my ($tag) = @_;
            if ($tag eq 'pre' && $depth) { $depth-- } elsif ($depth) { $markup++ }
        }, 'tagname'],
        text_h      => [sub { $text .= $_[0] if $depth }, 'dtext'],
    );
    $parser->utf8_mode(0);
    $parser->parse($html);
    $parser->eof;
    return ($text, $markup, $meta);
}

sub decoded {
    my ($charset, $bytes) = @_;
    my $text = eval { decode($charset, $bytes) };
    return $text;
}

die "usage: read_mail.pl FILE\n" unless @ARGV == 1;
my $parser = MIME::Parser->new;
$parser->output_to_core(1);
$parser->tmp_to_core(1);
$parser->decode_headers(0);
$parser->ignore_errors(1);
my $entity = $parser->parse_open($ARGV[0]);

my $subject = $entity->head->get('Subject') // '';
$subject =~ s/\r?\n\z//;
$subject =~ s/\r?\n([ \t])/$1/g;
print 'subject ', hexed(decode('MIME-Header', $subject)), "\n";

my $index = 0;
for my $part ($entity->parts_DFS) {
    next if $part->parts;
    my $head = $part->head;
    my $type = $head->mime_type;
    my $charset = $head->mime_attr('content-type.charset');
    my $bytes = $part->bodyhandle ? $part->bodyhandle->as_string : '';
    my $content = $type =~ m{^text/} ? decoded($charset // 'us-ascii', $bytes) : $bytes;
    my $line = sprintf('part %d type=%s charset=%s filename=%s text=%s', $index, $type,
                       $charset // '-', hexed(scalar $head->recommended_filename),
                       hexed($content));
    if ($type eq 'text/html') {
        my ($shown, $markup, $meta) = pre_text($content // '');
        my $inMeta = decoded($meta, $bytes);
        my ($metaShown) = defined $inMeta ? pre_text($inMeta) : (undef);
        $line .= sprintf(' meta=%s shown=%s metashown=%s markup=%d', $meta, hexed($shown),
                         hexed($metaShown), $markup);
    }
    print "$line\n";
    $index++;
}
my $results = $parser->results;
print "defect message $_" for map { s/\s*\z/\n/r } $results->errors, $results->warnings;
