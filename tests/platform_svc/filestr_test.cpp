// Line files (change detection by identity and content) and the word
// splitter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/zvtest.h"

namespace {

std::vector<std::string> texts(const stringlist *l) {
  std::vector<std::string> out;
  for (; l != nullptr; l = l->next) out.emplace_back(l->text);
  return out;
}

void write_file(const std::string &path, const std::string &content) {
  FILE *f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(content.c_str(), f);
  std::fclose(f);
}

struct timespec mtime_of(const std::string &path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

void set_mtime(const std::string &path, struct timespec t) {
  struct timespec times[2] = {t, t};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class LineFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zvtest::private_var_tmp());
    live_ = zvrt_alloc_live();
    filestrlist_setfilename(&list_, path_.c_str());
  }
  void TearDown() override {
    filestrlist_free(&list_);
    zvrt_alloc_fail_nth(0);
    EXPECT_EQ(zvrt_alloc_live(), live_) << "blocks leaked";
    unlink(path_.c_str());
  }
  // Replaces the file the way writers do: a new file renamed over it.
  void replace(const std::string &content) {
    std::string tmp = path_ + ".new";
    write_file(tmp, content);
    ASSERT_EQ(std::rename(tmp.c_str(), path_.c_str()), 0);
  }

  const std::string path_ = "/var/tmp/lines-test";
  filestrlist list_{};
  long live_ = 0;
};

TEST_F(LineFile, MissingFileGivesNone) {
  EXPECT_EQ(filestrlist_get(&list_), nullptr);
  EXPECT_EQ(filestrlist_changed(&list_), 0) << "missing and still missing";
}

TEST_F(LineFile, EmptyOrBlankFileGivesNone) {
  write_file(path_, "");
  EXPECT_EQ(filestrlist_get(&list_), nullptr);
  write_file(path_, "\n  \t\n\r\n");
  filestrlist_reset(&list_);
  EXPECT_EQ(filestrlist_get(&list_), nullptr);
}

TEST_F(LineFile, LinesInFileOrderWithoutLineEnds) {
  write_file(path_, "192.0.2.1\r\n\nnetlink 2001:db8::1\n   \nlast line without end");
  EXPECT_EQ(texts(filestrlist_get(&list_)),
            (std::vector<std::string>{"192.0.2.1", "netlink 2001:db8::1", "last line without end"}));
}

TEST_F(LineFile, UnchangedFileIsNotChanged) {
  write_file(path_, "192.0.2.1\n");
  stringlist *first = filestrlist_get(&list_);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(filestrlist_changed(&list_), 0);
  EXPECT_EQ(filestrlist_changed(&list_), 0);
  EXPECT_EQ(filestrlist_get(&list_), first) << "the cache is kept";
}

TEST_F(LineFile, NeverReadCountsAsChanged) {
  write_file(path_, "192.0.2.1\n");
  EXPECT_NE(filestrlist_changed(&list_), 0);
  EXPECT_EQ(texts(filestrlist_get(&list_)), (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_EQ(filestrlist_changed(&list_), 0);
}

// Same size, same time: only the new inode tells.
TEST_F(LineFile, ReplacedByRenameIsChanged) {
  write_file(path_, "192.0.2.1\n");
  struct timespec t = mtime_of(path_);
  ASSERT_NE(filestrlist_get(&list_), nullptr);
  replace("192.0.2.2\n");
  set_mtime(path_, t);
  EXPECT_NE(filestrlist_changed(&list_), 0);
  EXPECT_EQ(texts(filestrlist_get(&list_)), (std::vector<std::string>{"192.0.2.2"}));
  EXPECT_EQ(filestrlist_changed(&list_), 0);
}

TEST_F(LineFile, ReplacedByRenameWithSameContentIsChanged) {
  write_file(path_, "192.0.2.1\n");
  ASSERT_NE(filestrlist_get(&list_), nullptr);
  replace("192.0.2.1\n");
  EXPECT_NE(filestrlist_changed(&list_), 0);
}

// Same inode, size and time: only the content tells.
TEST_F(LineFile, RewrittenInPlaceIsChanged) {
  write_file(path_, "192.0.2.1\n");
  struct timespec t = mtime_of(path_);
  ASSERT_NE(filestrlist_get(&list_), nullptr);
  write_file(path_, "192.0.2.9\n");
  set_mtime(path_, t);
  EXPECT_NE(filestrlist_changed(&list_), 0);
  EXPECT_EQ(texts(filestrlist_get(&list_)), (std::vector<std::string>{"192.0.2.9"}));
}

TEST_F(LineFile, RemovedAndCreatedAreChanges) {
  write_file(path_, "192.0.2.1\n");
  ASSERT_NE(filestrlist_get(&list_), nullptr);
  unlink(path_.c_str());
  EXPECT_NE(filestrlist_changed(&list_), 0);
  EXPECT_EQ(filestrlist_get(&list_), nullptr);
  EXPECT_EQ(filestrlist_changed(&list_), 0);
  write_file(path_, "192.0.2.3\n");
  EXPECT_NE(filestrlist_changed(&list_), 0);
  EXPECT_EQ(texts(filestrlist_get(&list_)), (std::vector<std::string>{"192.0.2.3"}));
}

TEST_F(LineFile, ResetReadsAgain) {
  write_file(path_, "192.0.2.1\n");
  ASSERT_NE(filestrlist_get(&list_), nullptr);
  replace("192.0.2.4\n");
  EXPECT_EQ(texts(filestrlist_get(&list_)), (std::vector<std::string>{"192.0.2.1"})) << "cached until reset";
  filestrlist_reset(&list_);
  EXPECT_EQ(texts(filestrlist_get(&list_)), (std::vector<std::string>{"192.0.2.4"}));
}

TEST_F(LineFile, AllocationFailureIsNotCached) {
  write_file(path_, "a\nb\nc\n");
  for (unsigned long nth = 1; nth <= 3; nth++) {
    zvrt_alloc_fail_nth(nth);
    EXPECT_EQ(filestrlist_get(&list_), nullptr) << "failing allocation " << nth;
    zvrt_alloc_fail_nth(0);
  }
  EXPECT_EQ(texts(filestrlist_get(&list_)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(LineFile, NewFileNameDropsTheCache) {
  write_file(path_, "192.0.2.1\n");
  ASSERT_NE(filestrlist_get(&list_), nullptr);
  filestrlist_setfilename(&list_, list_.path);  // its own name again
  EXPECT_STREQ(list_.path, path_.c_str());
  EXPECT_NE(filestrlist_get(&list_), nullptr);
  filestrlist_setfilename(&list_, "/var/tmp/lines-test-missing");
  EXPECT_EQ(filestrlist_get(&list_), nullptr);
}

struct split_case {
  const char *text;
  const char *seps;
  std::vector<std::string> words;
};

class Split : public ::testing::TestWithParam<split_case> {};

TEST_P(Split, GivesTheWords) {
  long live = zvrt_alloc_live();
  stringlist *words = stringlist_split(GetParam().text, GetParam().seps);
  EXPECT_EQ(texts(words), GetParam().words);
  EXPECT_EQ(words == nullptr, GetParam().words.empty());
  stringlist_free(&words);
  EXPECT_EQ(words, nullptr);
  EXPECT_EQ(zvrt_alloc_live(), live);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Split,
    ::testing::Values(split_case{"netlink 192.0.2.1", " \t", {"netlink", "192.0.2.1"}},
                      split_case{"  a\t\tb  c \t", " \t", {"a", "b", "c"}},
                      split_case{"2001:db8::1 extra words", " \t", {"2001:db8::1", "extra", "words"}},
                      split_case{"single", " \t", {"single"}}, split_case{"", " \t", {}},
                      split_case{" \t \t", " \t", {}}, split_case{"a,b;;c", ",;", {"a", "b", "c"}}));

TEST(SplitFailure, AllocationFailureGivesNoneAndLosesNothing) {
  long live = zvrt_alloc_live();
  for (unsigned long nth = 1; nth <= 3; nth++) {
    zvrt_alloc_fail_nth(nth);
    EXPECT_EQ(stringlist_split("a b c", " "), nullptr) << "failing allocation " << nth;
    zvrt_alloc_fail_nth(0);
  }
  EXPECT_EQ(zvrt_alloc_live(), live);
  stringlist *none = nullptr;
  stringlist_free(&none);
  stringlist_free(nullptr);
}

}  // namespace
