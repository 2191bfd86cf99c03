// Bounds of a test's own, so that a hang (an encoder that loops, a terminating line that never
// goes out while the client waits minutes for the final reply) fails the test fast, with its name
// and the bound in the output, instead of running into ctest's time-out; and helper threads that
// cannot end the process with std::terminate when a test returns early.
//
//   // at namespace scope in a test file: every test of the file ends within 30 s
//   const testing_support::EveryTestWithin kBound{std::chrono::seconds(30)};
//
//   HelperThread sender("sender", [&] { SMTP_SendInfoMail(&mail); }, [&] { server.stop(); });
//   ASSERT_EQ(server.connectionCount(), 1u); // may return early: the thread is still handled
//   sender.join();
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

// Reports `message` as a failure of the running test and ends the process at once with exit
// status 1. For states a test cannot return from: a test body still running past its bound, a
// thread that would go on using the test's stack after the test has returned.
[[noreturn]] void FailAndExit(const std::string& message);

// While this object lives, every test of the program that runs longer than `bound` ends the
// process through FailAndExit, naming the test. One per test program, at namespace scope; the
// bound is armed when each test starts and cleared when it ends (a process-directed alarm, so the
// code under test needs no cooperation: a busy loop is caught like a blocked wait).
class EveryTestWithin {
  public:
    explicit EveryTestWithin(std::chrono::seconds bound);
    EveryTestWithin(const EveryTestWithin&) = delete;
    EveryTestWithin& operator=(const EveryTestWithin&) = delete;
};

// A thread of a test that is always accounted for. join() waits for it; when the object goes out
// of scope with the thread not joined (an ASSERT returned early), the thread is waited for up to
// kEndBound after `unblock` has been called (to stop the server it waits on, say); one that still
// runs then fails the test through FailAndExit rather than aborting the process. A test failure
// is also added when the thread was still running at that point.
class HelperThread {
  public:
    static constexpr std::chrono::seconds kEndBound{20};

    HelperThread(std::string name, std::function<void()> body,
                 std::function<void()> unblock = nullptr);
    ~HelperThread();
    HelperThread(const HelperThread&) = delete;
    HelperThread& operator=(const HelperThread&) = delete;

    // Waits for the body to end (bounded by kEndBound after `unblock`, like the destructor, when
    // it takes longer than `bound`).
    void join(std::chrono::seconds bound = std::chrono::seconds(60));
    bool finished() const;

  private:
    bool endsAfterUnblock();

    std::string name_;
    std::function<void()> unblock_;
    mutable std::mutex lock_;
    std::condition_variable ended_;
    bool finished_ = false;
    std::thread thread_;
};

} // namespace testing_support
