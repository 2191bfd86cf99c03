#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace testing_support {
namespace {

// The line that the alarm writes, formatted when a test starts: a signal handler may only write
// what is ready (write(2) is async-signal-safe, formatting is not).
constexpr std::size_t kAlarmLineSize = 512;
char alarmLine[kAlarmLineSize];
volatile std::size_t alarmLineLength = 0;
// Standard output as the program started, where gtest writes its failures: a test may have
// redirected the descriptor itself to capture what the library writes (TraceCapture).
int alarmFd = STDOUT_FILENO;

extern "C" void OnAlarm(int) {
    [[maybe_unused]] ssize_t out = ::write(alarmFd, alarmLine, alarmLineLength);
    ::_exit(1);
}

class AlarmPerTest : public ::testing::EmptyTestEventListener {
  public:
    explicit AlarmPerTest(std::chrono::seconds bound) : bound_(bound) {}

    void OnTestStart(const ::testing::TestInfo& test) override {
        const int length = std::snprintf(
            alarmLine, sizeof alarmLine,
            "Failure: %s.%s did not end within its bound of %lld s (EveryTestWithin)"
            "; the process ends here\n",
            test.test_suite_name(), test.name(), static_cast<long long>(bound_.count()));
        alarmLineLength = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)),
                                                sizeof alarmLine - 1);
        ::alarm(static_cast<unsigned>(bound_.count()));
    }
    void OnTestEnd(const ::testing::TestInfo&) override { ::alarm(0); }

  private:
    std::chrono::seconds bound_;
};

} // namespace

void FailAndExit(const std::string& message) {
    ADD_FAILURE() << message << "; the process ends here";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

EveryTestWithin::EveryTestWithin(std::chrono::seconds bound) {
    // Kept open for the life of the process, for the alarm's line.
    const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved >= 0)
        alarmFd = saved;
    struct sigaction action {};
    action.sa_handler = OnAlarm;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    // The listener list owns and deletes it.
    ::testing::UnitTest::GetInstance()->listeners().Append(new AlarmPerTest(bound));
}

HelperThread::HelperThread(std::string name, std::function<void()> body,
                           std::function<void()> unblock)
    : name_(std::move(name)), unblock_(std::move(unblock)), thread_([this, body = std::move(body)] {
          body();
          {
              std::lock_guard guard(lock_);
              finished_ = true;
          }
          ended_.notify_all();
      }) {}

HelperThread::~HelperThread() {
    if (!thread_.joinable())
        return;
    if (!finished())
        ADD_FAILURE() << "helper thread '" << name_ << "' still running at the end of the test";
    if (!endsAfterUnblock())
        FailAndExit("helper thread '" + name_ + "' did not end at the end of the test");
    thread_.join();
}

void HelperThread::join(std::chrono::seconds bound) {
    if (!thread_.joinable())
        return;
    std::unique_lock guard(lock_);
    const bool ended = ended_.wait_for(guard, bound, [this] { return finished_; });
    guard.unlock();
    if (!ended) {
        ADD_FAILURE() << "helper thread '" << name_ << "' still running after " << bound.count()
                      << " s";
        if (!endsAfterUnblock())
            FailAndExit("helper thread '" + name_ + "' did not end");
    }
    thread_.join();
}

bool HelperThread::finished() const {
    std::lock_guard guard(lock_);
    return finished_;
}

// True once the body has ended: at once when it has, otherwise after `unblock` within kEndBound.
bool HelperThread::endsAfterUnblock() {
    if (finished())
        return true;
    if (unblock_)
        unblock_();
    std::unique_lock guard(lock_);
    return ended_.wait_for(guard, kEndBound, [this] { return finished_; });
}

} // namespace testing_support
