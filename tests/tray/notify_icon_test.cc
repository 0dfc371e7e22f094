// The notification-area icon through a scripted shell: what each
// Shell_NotifyIcon answer at sign-in, before the shell is up, and after it
// restarted leads to.
#include "tray/notify_icon_windows.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace qb::tray {
namespace {

// Answers each call with the next scripted result (true once the script is
// spent) and records the calls as "add", "modify", "delete".
struct ScriptedShell {
  std::deque<bool> answers;
  std::vector<std::string> calls;

  NotifyIcon::Shell shell() {
    return [this](DWORD message, NOTIFYICONDATAW*) {
      calls.push_back(message == NIM_ADD ? "add" : message == NIM_MODIFY ? "modify" : "delete");
      if (answers.empty()) return true;
      bool answer = answers.front();
      answers.pop_front();
      return answer;
    };
  }
};

using Calls = std::vector<std::string>;

TEST(NotifyIconTest, EachShellAnswerLeadsToTheRightCalls) {
  struct Case {
    const char* name;
    std::deque<bool> answers;
    bool wantShown;
    Calls wantCalls;
  } cases[] = {
      {"the shell adds it", {true}, true, {"add"}},
      // Explorer added the icon but NIM_ADD timed out (a slow sign-in).
      {"an add that timed out", {false, true}, true, {"add", "modify"}},
      {"no shell yet", {false, false}, false, {"add", "modify"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedShell shell{c.answers, {}};
    NotifyIcon icon(shell.shell());
    EXPECT_EQ(icon.Show(NOTIFYICONDATAW{}), c.wantShown);
    EXPECT_EQ(shell.calls, c.wantCalls);
  }
}

TEST(NotifyIconTest, OnceShownTheIconIsModifiedNotAddedAgain) {
  ScriptedShell shell{{false, true}, {}};  // the add timed out at sign-in
  NotifyIcon icon(shell.shell());
  ASSERT_TRUE(icon.Show(NOTIFYICONDATAW{}));
  shell.calls.clear();
  EXPECT_TRUE(icon.Show(NOTIFYICONDATAW{}));  // a new state
  EXPECT_EQ(shell.calls, Calls{"modify"});
}

TEST(NotifyIconTest, ARetryAfterNoShellAddsTheIcon) {
  ScriptedShell shell{{false, false}, {}};
  NotifyIcon icon(shell.shell());
  ASSERT_FALSE(icon.Show(NOTIFYICONDATAW{}));
  shell.calls.clear();
  EXPECT_TRUE(icon.Show(NOTIFYICONDATAW{}));  // the retry timer
  EXPECT_EQ(shell.calls, Calls{"add"});
}

TEST(NotifyIconTest, AfterTheShellRestartsTheIconIsAddedAgain) {
  ScriptedShell shell{{}, {}};
  NotifyIcon icon(shell.shell());
  ASSERT_TRUE(icon.Show(NOTIFYICONDATAW{}));
  // TaskbarCreated.
  icon.Forget();
  shell.calls.clear();
  EXPECT_TRUE(icon.Show(NOTIFYICONDATAW{}));
  EXPECT_EQ(shell.calls, Calls{"add"});
  // A shell that restarted without saying so yet: the update fails, and
  // the icon is added again.
  shell.answers = {false, true};
  shell.calls.clear();
  EXPECT_TRUE(icon.Show(NOTIFYICONDATAW{}));
  EXPECT_EQ(shell.calls, (Calls{"modify", "add"}));
  // Removed only while shown.
  shell.calls.clear();
  icon.Remove(NOTIFYICONDATAW{});
  icon.Remove(NOTIFYICONDATAW{});
  EXPECT_EQ(shell.calls, Calls{"delete"});
}

}  // namespace
}  // namespace qb::tray
