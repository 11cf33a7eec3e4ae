/*
 * Runs real child processes through pex_run_program and the pex_pipeline functions and checks exit
 * statuses, output files, error texts and errno values. A pipeline goes through pex_new, an
 * optional input stream, its stages, then the output streams or statuses, and pex_destroy at the
 * end. args supplies the argument vectors, scratch_dir holds the files, and stream_text and
 * read_file bring back what the children wrote. The children are ordinary tools such as sh, cat,
 * tr and wc, so the tests need a Unix-like system.
 */
#include "utility/pex.h"

#include "tests/unit/utility/scratch_dir.h"
#include "utility/tempfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// An argument vector for a child.
struct args {
  // Owns the characters that array points into, so it must not change once the constructor has
  // run.
  std::vector<std::string> storage;
  std::vector<char *> array;
  // An args must stay where it was built, because a copy would carry pointers into the strings of
  // its source. Returning args{...} by value keeps to this: C++17 builds the object directly in
  // the caller's variable.
  args(std::initializer_list<std::string> list) : storage(list) {
    for (auto &s : storage)
      array.push_back(s.data());
    // The exec and spawn functions find the end of the vector by this null pointer.
    array.push_back(nullptr);
  }
  char *const *argv() { return array.data(); }
};

// The child is the shell itself, so its exit status or fatal signal is that of the script.
args sh(const std::string &script) {
  return args{"/bin/sh", "-c", script};
}

int entries_starting_with(const scratch_dir &dir, const std::string &prefix) {
  int n = 0;
  // The iterator does not descend into subdirectories. rfind with position 0 can match at the
  // start of the name alone, and the comparison adds 1 or 0.
  for (auto &entry : fs::directory_iterator(dir.path))
    n += entry.path().filename().string().rfind(prefix, 0) == 0;
  return n;
}

// Reads until fread delivers nothing. On a pipe that moment comes when the last write end is
// closed, so the caller must first close any input the children are still waiting for.
std::string stream_text(FILE *f) {
  std::string r;
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
    r.append(buffer, n);
  return r;
}

// Statuses are checked in the encoded form that wait gives: "exit 3" must satisfy WIFEXITED with
// code 3. In the last case $$ is the shell's own process id, so the shell ends itself by a signal
// and has no exit code.
TEST(PexRunProgram, ExitStatuses) {
  struct {
    args a;
    int flags;
    int exit_code; // -1: killed by SIGTERM
  } cases[] = {
      {args{"/bin/true"}, 0, 0},    {args{"/bin/false"}, 0, 1},
      {sh("exit 3"), 0, 3},         {args{"sh", "-c", "exit 7"}, PEX_SEARCH_PATH, 7},
      {sh("kill -TERM $$"), 0, -1},
  };
  for (auto &c : cases) {
    // On Linux a status of -1 counts as neither exited nor signalled, so a call that left it
    // unwritten would fail in both branches below.
    int status = -1, error_number = -1;
    const char *text = pex_run_program(c.flags, c.a.storage[0].c_str(), c.a.argv(), "qk", nullptr,
                                       nullptr, &status, &error_number);
    // Null means success. On failure the result is a text naming the step that failed, as the next
    // test shows.
    ASSERT_EQ(text, nullptr) << c.a.storage.back();
    if (c.exit_code >= 0) {
      ASSERT_TRUE(WIFEXITED(status)) << c.a.storage.back();
      EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.a.storage.back();
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
  }
}

// The text tells which spawn function was used, posix_spawnp with PEX_SEARCH_PATH and posix_spawn
// without it, while the reason arrives separately in error_number.
TEST(PexRunProgram, ProgramNotFound) {
  args a{"qk-no-such-program-here"};
  int status = 0, error_number = 0;
  EXPECT_STREQ(pex_run_program(PEX_SEARCH_PATH, "qk-no-such-program-here", a.argv(), "qk", nullptr,
                               nullptr, &status, &error_number),
               "posix_spawnp");
  EXPECT_EQ(error_number, ENOENT);
  EXPECT_STREQ(pex_run_program(0, "/nonexistent/qk-program", a.argv(), "qk", nullptr, nullptr,
                               &status, &error_number),
               "posix_spawn");
  EXPECT_EQ(error_number, ENOENT);
}

// The same two files are used by successive runs, so the expected contents depend on the order of
// the steps: one line, then two after appending, then a truncated file again.
TEST(PexRunProgram, OutputAndErrorFiles) {
  scratch_dir dir;
  std::string out = dir / "out", err = dir / "err";
  auto a = sh("echo out; echo err >&2");
  int status, error_number;
  // The single stage writes the named file even without PEX_LAST_STAGE.
  ASSERT_EQ(pex_run_program(PEX_SEARCH_PATH, "sh", a.argv(), "qk", out.c_str(), err.c_str(),
                            &status, &error_number),
            nullptr);
  EXPECT_EQ(read_file(out), "out\n");
  EXPECT_EQ(read_file(err), "err\n");

  // Both append flags are given, so each file keeps its first line and gains a second.
  ASSERT_EQ(pex_run_program(PEX_APPEND_OUT | PEX_APPEND_ERR, "/bin/sh", a.argv(), "qk", out.c_str(),
                            err.c_str(), &status, &error_number),
            nullptr);
  EXPECT_EQ(read_file(out), "out\nout\n");
  EXPECT_EQ(read_file(err), "err\nerr\n");

  // Truncated again, and standard error joins standard output.
  ASSERT_EQ(pex_run_program(PEX_MERGE_STDERR, "/bin/sh", a.argv(), "qk", out.c_str(), nullptr,
                            &status, &error_number),
            nullptr);
  EXPECT_EQ(read_file(out), "out\nerr\n");

  // The directory "missing" does not exist, so opening a file in it fails with ENOENT. It serves
  // first as the output file and then, beside a usable output file, as the error file, to reach
  // both messages.
  std::string nowhere = dir / "missing/file";
  EXPECT_STREQ(pex_run_program(0, "/bin/sh", a.argv(), "qk", nowhere.c_str(), nullptr, &status,
                               &error_number),
               "open temporary output file");
  EXPECT_EQ(error_number, ENOENT);
  EXPECT_STREQ(pex_run_program(0, "/bin/sh", a.argv(), "qk", out.c_str(), nowhere.c_str(), &status,
                               &error_number),
               "open error file");
  EXPECT_EQ(error_number, ENOENT);
}

// The child gets an environment holding a single variable. There is no PATH in it, which is why
// the shell is named by its full path.
TEST(PexRunStage, GivenEnvironment) {
  scratch_dir dir;
  std::string out = dir / "out";
  auto a = sh("printf %s \"$QK_PEX_VAR\"");
  // An array and not a literal, because the environment vector holds pointers to non-const char.
  char var[] = "QK_PEX_VAR=xyz";
  char *env[] = {var, nullptr};
  pex_pipeline *p = pex_new(0, "qk", nullptr);
  int error_number;
  ASSERT_EQ(pex_run_stage_env(p, PEX_LAST_STAGE, "/bin/sh", a.argv(), env, out.c_str(), nullptr,
                              &error_number),
            nullptr);
  int status;
  // The result 1 reports success and is not a count of children: the calls that ask for three
  // statuses also expect 1.
  ASSERT_EQ(pex_get_status(p, 1, &status), 1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(out), "xyz");
  pex_destroy(p);
}

// Two stages through a file made from the temporary base; each exits with
// its own status.
void run_two_file_stages(int pipeline_flags, const scratch_dir &dir) {
  std::string base = dir / "stage";
  std::string out = dir / "out";
  pex_pipeline *p = pex_new(pipeline_flags, "qk", base.c_str());
  // The doubled backslashes leave \n for the shell's printf to turn into line ends. Exit code 2
  // must not keep the next stage from running.
  auto first = sh("printf 'b\\na\\n'; exit 2");
  auto second = sh("tr a-z A-Z; exit 5");
  int error_number;
  // With neither an output name nor PEX_LAST_STAGE, the output goes to a temporary file that
  // becomes the input of the next stage.
  ASSERT_EQ(pex_run_stage(p, 0, "/bin/sh", first.argv(), nullptr, nullptr, &error_number), nullptr);
  ASSERT_EQ(pex_run_stage(p, PEX_LAST_STAGE, "/bin/sh", second.argv(), out.c_str(), nullptr,
                          &error_number),
            nullptr);
  // One slot more than there are children. It starts at -1, so finding 0 there later proves that
  // surplus slots are cleared.
  int statuses[3] = {-1, -1, -1};
  ASSERT_EQ(pex_get_status(p, 3, statuses), 1);
  EXPECT_EQ(WEXITSTATUS(statuses[0]), 2);
  EXPECT_EQ(WEXITSTATUS(statuses[1]), 5);
  EXPECT_EQ(statuses[2], 0);
  EXPECT_EQ(read_file(out), "B\nA\n");
  // The intermediate file is still there before pex_destroy, whatever the flags. The file "out"
  // does not match the prefix and is not counted.
  EXPECT_EQ(entries_starting_with(dir, "stage"), 1);
  // PEX_LAST_STAGE closed the pipeline, so a further stage is refused. No system call failed,
  // hence the error number 0.
  EXPECT_STREQ(pex_run_stage(p, 0, "/bin/true", first.argv(), nullptr, nullptr, &error_number),
               "pipeline already complete");
  EXPECT_EQ(error_number, 0);
  pex_destroy(p);
}

// The count is taken after the helper has destroyed its pipeline: the intermediate file is gone by
// default and remains with PEX_KEEP_TEMPS. Separate directories keep the two counts apart.
TEST(PexPipeline, StagesThroughTemporaryFiles) {
  scratch_dir dir;
  run_two_file_stages(0, dir);
  EXPECT_EQ(entries_starting_with(dir, "stage"), 0);
  scratch_dir kept;
  run_two_file_stages(PEX_KEEP_TEMPS, kept);
  EXPECT_EQ(entries_starting_with(kept, "stage"), 1);
}

TEST(PexPipeline, StagesThroughPipes) {
  pex_pipeline *p = pex_new(PEX_WITH_PIPES, "qk", nullptr);
  // The input stream has to be chosen before the first stage starts, since that stage takes it as
  // standard input.
  FILE *input = pex_open_input_pipe(p, 0);
  ASSERT_NE(input, nullptr);
  auto upper = args{"tr", "a-z", "A-Z"};
  auto pass = sh("cat; exit 4");
  auto cat = args{"/bin/cat"};
  int error_number;
  ASSERT_EQ(pex_run_stage(p, PEX_SEARCH_PATH, "tr", upper.argv(), nullptr, nullptr, &error_number),
            nullptr);
  ASSERT_EQ(pex_run_stage(p, 0, "/bin/sh", pass.argv(), nullptr, nullptr, &error_number), nullptr);
  ASSERT_EQ(pex_run_stage(p, 0, "/bin/cat", cat.argv(), nullptr, nullptr, &error_number), nullptr);
  // No stage carried PEX_LAST_STAGE, so the output of the last one is still free to be opened
  // here.
  FILE *output = pex_open_output_stream(p, 0);
  ASSERT_NE(output, nullptr);
  fputs("hello\n", input);
  // tr sees the end of its input only when this write end is closed. Without the close, the three
  // children would keep waiting and stream_text would never return.
  fclose(input);
  EXPECT_EQ(stream_text(output), "HELLO\n");
  int statuses[3];
  ASSERT_EQ(pex_get_status(p, 3, statuses), 1);
  EXPECT_EQ(statuses[0], 0);
  // Statuses come in the order the stages were started, and the failure of the middle one leaves
  // the data passing through it intact.
  EXPECT_EQ(WEXITSTATUS(statuses[1]), 4);
  EXPECT_EQ(statuses[2], 0);
  pex_destroy(p);
}

TEST(PexPipeline, InputFileAndOutputStreamThroughFiles) {
  pex_pipeline *p = pex_new(0, "qk", nullptr);
  FILE *input = pex_open_input_file(p, 0, nullptr);
  ASSERT_NE(input, nullptr);
  // Copied, because the name is needed for the last check, after pex_destroy has ended the
  // pipeline.
  std::string input_name = p->next_input_name;
  EXPECT_EQ(input_name.rfind(temp_dir_path(), 0), 0u);
  // Cleared first, so that EINVAL can only come from the call under test.
  errno = 0;
  EXPECT_EQ(pex_open_input_file(p, 0, nullptr), nullptr); // input already chosen
  EXPECT_EQ(errno, EINVAL);
  fputs("some data\n", input);

  auto cat = args{"/bin/cat"};
  auto words = args{"wc", "-w"};
  int error_number;
  // The input stream is closed (and so complete) when the first stage starts.
  ASSERT_EQ(pex_run_stage(p, 0, "/bin/cat", cat.argv(), nullptr, nullptr, &error_number), nullptr);
  EXPECT_EQ(p->input_stream, nullptr);
  ASSERT_EQ(pex_run_stage(p, PEX_SEARCH_PATH, "wc", words.argv(), nullptr, nullptr, &error_number),
            nullptr);
  errno = 0;
  EXPECT_EQ(pex_open_input_file(p, 0, nullptr), nullptr); // too late
  EXPECT_EQ(errno, EINVAL);
  // The second stage also ran without PEX_LAST_STAGE, so its output is waiting in a temporary
  // file. "some data" is two words, which gives "2\n".
  FILE *output = pex_open_output_stream(p, 0);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(stream_text(output), "2\n");
  pex_destroy(p);
  // The files this pipeline made are gone.
  EXPECT_FALSE(fs::exists(input_name));
}

TEST(PexPipeline, InputChoicesAreExclusive) {
  pex_pipeline *p = pex_new(0, "qk", nullptr);
  errno = 0;
  EXPECT_EQ(pex_open_input_pipe(p, 0), nullptr); // needs PEX_WITH_PIPES
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(pex_open_output_stream(p, 0), nullptr); // nothing written yet
  EXPECT_EQ(pex_open_error_stream(p, 0), nullptr);
  pex_destroy(p);

  // The reverse conflict: pipes are allowed here, but an input file has already been chosen, so
  // the pipe is refused.
  scratch_dir dir;
  std::string named = dir / "named-input";
  p = pex_new(PEX_WITH_PIPES, "qk", nullptr);
  FILE *input = pex_open_input_file(p, 0, named.c_str());
  ASSERT_NE(input, nullptr);
  errno = 0;
  EXPECT_EQ(pex_open_input_pipe(p, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  pex_destroy(p);
  EXPECT_TRUE(fs::exists(named)); // the caller's own file stays
}

TEST(PexPipeline, StandardErrorPipe) {
  scratch_dir dir;
  std::string out = dir / "out";
  auto a = sh("echo oops >&2; echo fine");
  int error_number;

  pex_pipeline *p = pex_new(0, "qk", nullptr);
  // The contradiction is found before anything is started or opened: no child is counted and the
  // output file is not created. The same pipeline can therefore be used for the valid call below.
  EXPECT_STREQ(pex_run_stage(p, PEX_LAST_STAGE | PEX_STDERR_TO_PIPE, "/bin/sh", a.argv(),
                             out.c_str(), (dir / "err").c_str(), &error_number),
               "both ERRNAME and PEX_STDERR_TO_PIPE specified.");
  EXPECT_EQ(p->child_count, 0);
  EXPECT_FALSE(fs::exists(out));

  ASSERT_EQ(pex_run_stage(p, PEX_LAST_STAGE | PEX_STDERR_TO_PIPE, "/bin/sh", a.argv(), out.c_str(),
                          nullptr, &error_number),
            nullptr);
  FILE *errors = pex_open_error_stream(p, 0);
  ASSERT_NE(errors, nullptr);
  // The error stream is drained before the status is requested. A child blocked on a full pipe
  // could not exit, so this order also holds for longer output.
  EXPECT_EQ(stream_text(errors), "oops\n");
  int status;
  ASSERT_EQ(pex_get_status(p, 1, &status), 1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(out), "fine\n");
  pex_destroy(p);

  // The first stage is accepted, since nothing yet says that another will follow. The second is
  // then refused and child_count stays at 1.
  p = pex_new(PEX_WITH_PIPES, "qk", nullptr);
  ASSERT_EQ(
      pex_run_stage(p, PEX_STDERR_TO_PIPE, "/bin/sh", a.argv(), nullptr, nullptr, &error_number),
      nullptr);
  EXPECT_STREQ(
      pex_run_stage(p, PEX_LAST_STAGE, "/bin/cat", a.argv(), nullptr, nullptr, &error_number),
      "PEX_STDERR_TO_PIPE used in the middle of pipeline");
  EXPECT_EQ(p->child_count, 1);
  pex_destroy(p);
}

// Destroying must end a running child and not wait for it: the child sleeps 30 seconds, while the
// limit is 10.
TEST(PexPipeline, DestroyTerminatesAndReapsChildren) {
  auto a = args{"/bin/sleep", "30"};
  pex_pipeline *p = pex_new(0, "qk", nullptr);
  int error_number;
  ASSERT_EQ(
      pex_run_stage(p, PEX_LAST_STAGE, "/bin/sleep", a.argv(), nullptr, nullptr, &error_number),
      nullptr);
  // Saved now, because p must not be read after pex_destroy.
  pid_t pid = p->children[0];
  auto start = std::chrono::steady_clock::now();
  pex_destroy(p);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  errno = 0;
  // Signal 0 sends nothing and merely asks whether the process exists. A zombie would still be
  // found, so ESRCH shows that the child was also waited for.
  EXPECT_EQ(kill(pid, 0), -1); // reaped, not a zombie
  EXPECT_EQ(errno, ESRCH);
}

TEST(PexPipeline, ChildTimes) {
  // A counting loop, so that the child uses enough processor time to be measured.
  auto busy = sh("i=0; while [ $i -lt 30000 ]; do i=$((i+1)); done");
  int error_number;
  pex_pipeline *p = pex_new(PEX_KEEP_CHILD_TIMES, "qk", nullptr);
  ASSERT_EQ(
      pex_run_stage(p, PEX_LAST_STAGE, "/bin/sh", busy.argv(), nullptr, nullptr, &error_number),
      nullptr);
  pex_child_time times[2];
  // Filled with ones so that the zeros expected in the second, surplus element must have been
  // written by the call.
  memset(times, 0xff, sizeof times);
  ASSERT_EQ(pex_get_child_times(p, 2, times), 1);
  // User and system time together in microseconds: 0 s + 45000 and 0 s + 3000 would give 48000.
  uint64_t used = (times[0].user_seconds + times[0].system_seconds) * 1000000 +
                  times[0].user_microseconds + times[0].system_microseconds;
  EXPECT_GT(used, 0u);
  EXPECT_LT(times[0].user_microseconds, 1000000u);
  EXPECT_EQ(times[1].user_seconds, 0u);
  EXPECT_EQ(times[1].system_microseconds, 0u);
  pex_destroy(p);

  p = pex_new(0, "qk", nullptr);
  ASSERT_EQ(
      pex_run_stage(p, PEX_LAST_STAGE, "/bin/true", busy.argv(), nullptr, nullptr, &error_number),
      nullptr);
  EXPECT_EQ(pex_get_child_times(p, 1, times), 0); // not recorded
  pex_destroy(p);
}

TEST(PexTempName, NameSuffixAndBase) {
  scratch_dir dir;
  std::string base = dir / "base";
  pex_pipeline *with_base = pex_new(0, "qk", base.c_str());
  pex_pipeline *without = pex_new(0, "qk", nullptr);
  std::string tmp = temp_dir_path();

  // The names are heap strings owned by the caller. This copies one and frees it, and shows a null
  // result as "(null)" so that a comparison fails readably.
  auto take = [](char *s) {
    std::string r = s ? s : "(null)";
    free(s);
    return r;
  };
  EXPECT_EQ(take(pex_temp_name(with_base, 0, "given")), "given");
  EXPECT_EQ(take(pex_temp_name(with_base, PEX_OUTNAME_SUFFIX, ".s")), base + ".s");
  EXPECT_FALSE(fs::exists(base + ".s")); // only named

  // With neither a name nor a suffix, six characters are added to the base and the file is really
  // created, which reserves the name.
  std::string made = take(pex_temp_name(with_base, 0, nullptr));
  EXPECT_EQ(made.size(), base.size() + 6);
  EXPECT_EQ(made.rfind(base, 0), 0u);
  EXPECT_TRUE(fs::is_regular_file(made));

  // Without a base the file is made in the system's temporary directory under a name beginning
  // with "cc". That lies outside the scratch directory, so the test removes it itself.
  std::string suffixed = take(pex_temp_name(without, PEX_OUTNAME_SUFFIX, ".s"));
  EXPECT_EQ(suffixed.rfind(tmp + "cc", 0), 0u);
  EXPECT_EQ(suffixed.substr(suffixed.size() - 2), ".s");
  EXPECT_TRUE(fs::is_regular_file(suffixed));
  fs::remove(suffixed);
  std::string plain = take(pex_temp_name(without, 0, nullptr));
  // Eight more than the directory: two for "cc" and six generated characters.
  EXPECT_EQ(plain.size(), tmp.size() + 8);
  fs::remove(plain);
  pex_destroy(with_base);
  pex_destroy(without);

  // A base already ending in XXXXXX is completed as it is.
  std::string pattern = dir / "patXXXXXX";
  pex_pipeline *p = pex_new(0, "qk", pattern.c_str());
  std::string done = take(pex_temp_name(p, 0, nullptr));
  EXPECT_EQ(done.size(), pattern.size());
  EXPECT_NE(done, pattern);
  pex_destroy(p);
  // One that cannot be made gives null.
  p = pex_new(0, "qk", (dir / "missing/base").c_str());
  EXPECT_EQ(pex_temp_name(p, 0, nullptr), nullptr);
  int error_number;
  auto a = args{"/bin/true"};
  // The same failure seen through a stage: the temporary output cannot be made, and the call
  // reports that as its error text.
  EXPECT_STREQ(pex_run_stage(p, 0, "/bin/true", a.argv(), nullptr, nullptr, &error_number),
               "could not create temporary file");
  pex_destroy(p);
}

} // namespace
