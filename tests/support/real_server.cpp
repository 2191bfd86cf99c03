/*
 * Runs helper programs as child processes and talks to them through pipes and files. A one-shot
 * run feeds stdin and collects both outputs until the child ends or a deadline passes; the mail
 * parsers are built on it. The server object instead keeps its child running after a ready line,
 * and later reads the log, mails and answers that the child leaves in a temporary folder. Both
 * ways share the spawn and the bounded wait that also reaps the child. Stopping the server comes
 * before removing its folder.
 */
#include "support/real_server.h"

#include "support/free_port.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kPython = "/usr/bin/python3"; // the Debian Python, with python3-aiosmtpd
// Applies to each start try anew, not to all tries together.
constexpr milliseconds kReadyBound{30000};
// EndProcess can spend this twice, once after SIGTERM and once after SIGKILL, so about 20 seconds
// at worst.
constexpr milliseconds kStopBound{10000};
constexpr int kStartTries = 8; // addresses tried when one is taken between the pick and the bind

// A file that cannot be opened reads as an empty string, so callers need no check for a log or
// list not written yet.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Rounded up, so that 0.4 ms left gives 1 and poll does not spin on 0 before the deadline. Clamped
// at 0 because poll takes a negative timeout as no limit.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// Waits for `pid` until `deadline`; its exit code, -1 for a signal, or nullopt while it runs.
std::optional<int> WaitUntil(pid_t pid, Clock::time_point deadline) {
    // waitpid has no timeout of its own, hence WNOHANG and short sleeps. The deadline is checked
    // after the call, so a child that has already ended is reaped even when the deadline is past.
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Errors such as ECHILD will not change by waiting; they report -1 like a signal.
        if (done < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// Asks with SIGTERM first and kills only when that brings no end in time. Each signal is followed
// by a wait, which also reaps the child so that no zombie stays behind.
void EndProcess(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (WaitUntil(pid, Clock::now() + kStopBound))
        return;
    ::kill(pid, SIGKILL);
    WaitUntil(pid, Clock::now() + kStopBound);
}

// Has no destructor: whoever opens it closes both ends with CloseFd. An end not open is -1.
struct Pipe {
    int read = -1, write = -1;
    bool open() {
        int fds[2];
        // Close-on-exec keeps the original descriptors out of children. A child holding a spare
        // write end would keep its reader from seeing end of file; the copies made by dup2 in
        // Spawn do not carry the flag.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
};

// Resets the descriptor to -1, so a second close does nothing and cannot hit a number reused
// since.
void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Starts argv with the given descriptors as its stdin, stdout and stderr; -1 on failure.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out, 1);
    ::posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<char*> args;
    // The pointers lead into argv's own strings, which outlive the spawn call.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error code instead of setting errno, so success is rc == 0, not the
    // value of pid.
    return rc == 0 ? pid : -1;
}

} // namespace

std::string SupportFile(const std::string& name) {
    return std::string(SMTPMAIL_SOURCE_DIR) + "/tests/support/" + name;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                         milliseconds bound) {
    ProgramResult result;
    Pipe in, out, err;
    // The chain stops at the first pipe that fails; the later ones still hold -1, so closing all
    // six ends is right in each case.
    if (argv.empty() || !in.open() || !out.open() || !err.open()) {
        CloseFd(in.read), CloseFd(in.write), CloseFd(out.read), CloseFd(out.write);
        CloseFd(err.read), CloseFd(err.write);
        return result;
    }
    const pid_t pid = Spawn(argv, in.read, out.write, err.write);
    // The child has its own copies now. If the parent kept the write ends of out and err, their
    // reads would never reach end of file and the loop below would run to the deadline.
    CloseFd(in.read);
    CloseFd(out.write);
    CloseFd(err.write);
    if (pid < 0) {
        CloseFd(in.write), CloseFd(out.read), CloseFd(err.read);
        return result;
    }
    // Input and output at once, so that neither side waits for the other with a full pipe.
    ::fcntl(in.write, F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    // With nothing to send, the child must see end of input at once, or a program that reads stdin
    // to its end would hang.
    if (input.empty())
        CloseFd(in.write);
    const auto deadline = Clock::now() + bound;
    bool timedOut = false;
    // Runs until both outputs reach end of file; input still unsent then is dropped.
    while (out.read >= 0 || err.read >= 0) {
        // poll skips entries whose descriptor is -1, so closed streams can stay in the array and
        // the indexes stay fixed.
        pollfd waits[3] = {{in.write, POLLOUT, 0}, {out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
        const int ready = ::poll(waits, 3, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        // 0 is the deadline; a poll error other than EINTR ends the run the same way.
        if (ready <= 0) {
            timedOut = true;
            break;
        }
        if (in.write >= 0 && waits[0].revents != 0) {
            const ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if (n < 0 || written == input.size())
                CloseFd(in.write);
        }
        int* readers[2] = {&out.read, &err.read};
        std::string* sinks[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not only POLLIN: a hang-up without data shows as POLLHUP,
            // and the read of 0 bytes then closes the stream.
            if (*readers[i] < 0 || waits[i + 1].revents == 0)
                continue;
            char buffer[8192];
            const ssize_t n = ::read(*readers[i], buffer, sizeof buffer);
            if (n > 0)
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                CloseFd(*readers[i]);
        }
    }
    CloseFd(in.write), CloseFd(out.read), CloseFd(err.read);
    // exitCode stays -1, but the output collected so far is returned.
    if (timedOut) {
        ::kill(pid, SIGKILL);
        WaitUntil(pid, Clock::now() + kStopBound);
        return result;
    }
    // Closed outputs do not mean that the child has ended. It gets what is left of the same bound:
    // with 120 s and outputs closed after 3 s, 117 s.
    const std::optional<int> code = WaitUntil(pid, deadline);
    if (!code) {
        EndProcess(pid);
        return result;
    }
    result.exitCode = *code;
    return result;
}

std::string ParseMail(const std::string& path) {
    const ProgramResult r = RunProgram({kPython, SupportFile("parse_mail.py"), path});
    if (r.exitCode != 0) {
        ADD_FAILURE() << "parse_mail.py " << path << " failed: " << r.err;
        return "";
    }
    return r.out;
}

// The output is collected by length, so a binary part keeps its zero bytes.
std::string MailPart(const std::string& path, int index) {
    const ProgramResult r =
        RunProgram({kPython, SupportFile("parse_mail.py"), path, "--part", std::to_string(index)});
    if (r.exitCode != 0) {
        ADD_FAILURE() << "parse_mail.py " << path << " --part " << index << " failed: " << r.err;
        return "";
    }
    return r.out;
}

std::string MailHeader(const std::string& path, const std::string& name) {
    const ProgramResult r =
        RunProgram({kPython, SupportFile("parse_mail.py"), path, "--header", name});
    if (r.exitCode != 0) {
        ADD_FAILURE() << "parse_mail.py " << path << " --header " << name << " failed: " << r.err;
        return "";
    }
    return r.out;
}

RealServer::RealServer(RealServerOptions options) : options_(std::move(options)) {
    // mkdtemp replaces the six X in place, so afterwards the string holds the real path.
    std::string pattern = (fs::temp_directory_path() / "smtpmail-sink-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "RealServer: mkdtemp: " << std::strerror(errno);
        return;
    }
    root_ = pattern;
    folder_ = root_ + "/mail";
    fs::create_directory(folder_);
    // Each try picks its address or port afresh, since another process may have taken the last
    // one. With an address of its own the port is fixed and the address varies; with a given
    // address it is the other way round.
    for (int attempt = 0; attempt < kStartTries && !ready_; ++attempt) {
        const bool own = options_.address.empty();
        const std::string address = own ? PickLoopbackAddress() : options_.address;
        const uint16_t port = own ? 2525 : FreePort(address);
        if (address.empty() || port == 0)
            break;
        ready_ = start(address, port);
    }
    if (!ready_)
        ADD_FAILURE() << "RealServer: the server did not start; its log:\n" << log();
}

// Members are set only at the very end, so a failed try leaves the object as it was and the next
// can begin clean.
bool RealServer::start(const std::string& address, uint16_t port) {
    Pipe in, out;
    if (!in.open())
        return false;
    if (!out.open()) {
        CloseFd(in.read), CloseFd(in.write);
        return false;
    }
    // Append mode keeps the messages of earlier tries, so a final failure shows them all. If the
    // log cannot be opened, the child gets the test's own stderr.
    const int err =
        ::open((root_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::vector<std::string> argv = {kPython,      SupportFile("smtp_sink_server.py"),
                                     "--address",  address,
                                     "--port",     std::to_string(port),
                                     "--folder",   folder_,
                                     "--user",     options_.user,
                                     "--password", options_.password,
                                     "--tls",      options_.tls};
    if (options_.tls != "none")
        argv.insert(argv.end(), {"--cert", options_.cert, "--key", options_.key});
    for (const std::string& mechanism : options_.excludeAuth)
        argv.insert(argv.end(), {"--exclude-auth", mechanism});
    argv.insert(argv.end(), {"--size-limit", std::to_string(options_.sizeLimit)});
    if (options_.smtpUtf8)
        argv.emplace_back("--smtputf8");
    if (!options_.token.empty())
        argv.insert(argv.end(), {"--token", options_.token});
    const pid_t pid = Spawn(argv, in.read, out.write, err >= 0 ? err : 2);
    CloseFd(in.read);
    CloseFd(out.write);
    if (err >= 0)
        ::close(err);
    if (pid < 0) {
        CloseFd(in.write), CloseFd(out.read);
        return false;
    }
    // Wait for the "ready" line, or for the end of its output (it exits when it cannot bind).
    std::string said;
    // One deadline for the whole line, so output that trickles in does not extend the wait.
    const auto deadline = Clock::now() + kReadyBound;
    while (said.find('\n') == std::string::npos) {
        pollfd wait{out.read, POLLIN, 0};
        const int ready = ::poll(&wait, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[256];
        const ssize_t n = ::read(out.read, buffer, sizeof buffer);
        if (n <= 0)
            break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    CloseFd(out.read);
    // EndProcess also covers a child that has already exited, as it must still be reaped.
    if (!said.starts_with("ready ")) {
        CloseFd(in.write);
        EndProcess(pid);
        return false;
    }
    pid_ = pid;
    // Kept open for the server's lifetime, as its end of input tells the server to stop.
    stdinFd_ = in.write;
    address_ = address;
    port_ = port;
    return true;
}

RealServer::~RealServer() {
    // First, so that the server no longer writes into the folder while it is removed. The
    // error_code overload below reports failure without throwing from a destructor.
    stop();
    if (!root_.empty()) {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
}

void RealServer::stop() {
    CloseFd(stdinFd_);
    if (pid_ > 0)
        EndProcess(pid_);
    // Makes a repeated stop a no-op and keeps a later one from signalling a process that got the
    // same number.
    pid_ = -1;
}

std::string RealServer::log() const {
    return root_.empty() ? "" : ReadFile(root_ + "/server.log");
}

std::vector<std::string> RealServer::authAnswers() const {
    std::vector<std::string> answers;
    std::istringstream lines(folder_.empty() ? "" : ReadFile(folder_ + "/auth-answers"));
    // Each line is one answer as pairs of hex digits: "6162" is read as 61 and 62 and gives "ab".
    for (std::string hex; std::getline(lines, hex);) {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        answers.push_back(hex == "missing" ? hex : bytes);
    }
    return answers;
}

// Returns at the deadline with whatever has arrived, so the result can hold fewer mails than
// count; it can also hold more.
std::vector<ReceivedMail> RealServer::messages(std::size_t count, milliseconds bound) const {
    const auto deadline = Clock::now() + bound;
    std::vector<std::string> names;
    for (;;) {
        // Each pass lists the whole folder again, so names from the last pass would appear twice.
        names.clear();
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder_, error)) {
            // The .envelope is renamed into place after the message, so it marks a whole mail.
            if (entry.path().extension() == ".envelope")
                names.push_back(entry.path().stem().string());
        }
        if (names.size() >= count || Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(milliseconds(20));
    }
    // Directory iteration has no set order; the zero-padded names sort into the order received.
    std::sort(names.begin(), names.end());
    std::vector<ReceivedMail> mails;
    for (const std::string& name : names) {
        ReceivedMail mail;
        mail.name = name;
        mail.path = folder_ + "/" + name + ".eml";
        mail.raw = ReadFile(mail.path);
        std::istringstream envelope(ReadFile(folder_ + "/" + name + ".envelope"));
        for (std::string line; std::getline(envelope, line);) {
            const std::size_t blank = line.find(' ');
            const std::string key = line.substr(0, blank);
            const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
            if (key == "helo")
                mail.helo = value;
            else if (key == "login")
                mail.login = value;
            else if (key == "from")
                mail.from = value;
            else if (key == "to")
                mail.to.push_back(value);
            else if (key == "option")
                mail.options.push_back(value);
            else if (key == "session")
                mail.session = std::atoi(value.c_str());
        }
        mails.push_back(std::move(mail));
    }
    return mails;
}

} // namespace testing_support
