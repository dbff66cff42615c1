// Running part of a test under another account, as a second user of the machine would act.
// Needs root; the accounts are bare user and group numbers, no entries in /etc/passwd.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace other_account {

struct Account {
  uid_t uid;
  gid_t gid;                  // primary group
  std::vector<gid_t> groups;  // every group it is a member of, the primary one included
};

// Starts `work` in a child process under `account`, for a test that goes on meanwhile; -1 when
// no child could be made. The child's failed expectations are its exit status.
template <class Work>
pid_t start_as(const Account& account, Work&& work) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(account.groups.size(), account.groups.data()) != 0 || ::setgid(account.gid) != 0 ||
        ::setuid(account.uid) != 0) {
      std::_Exit(126);
    }
    const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
    int before = result.total_part_count();
    work();
    bool failed = false;
    for (int i = before; i < result.total_part_count(); ++i) failed = failed || result.GetTestPartResult(i).failed();
    std::fflush(nullptr);
    std::_Exit(failed ? 1 : 0);
  }
  return child;
}

// Waits for a child of start_as and fails the test with the child's failed expectations.
inline void finish(pid_t child, const Account& account) {
  ASSERT_GE(child, 0) << "no child process for uid " << account.uid;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
  EXPECT_NE(WEXITSTATUS(status), 126) << "could not become uid " << account.uid;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "uid " << account.uid << " failed (its messages are above)";
}

// Runs `work` in a child process under `account` and fails the test with the child's failed
// expectations. The parent's own state is untouched.
template <class Work>
void run_as(const Account& account, Work&& work) {
  finish(start_as(account, std::forward<Work>(work)), account);
}

}  // namespace other_account
