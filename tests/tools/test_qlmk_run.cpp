// Runs the qlmk-run host program as a subprocess and checks its command line, its exit codes
// and, once the library generates, that the streamed text is the final text.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Each test starts the program as a child process through run_program, which sends its standard
// output and error to temporary files and returns both texts with the exit code or ending signal.
// The tests then search those texts for messages and compare them. The command-line and load tests
// call run_program directly, while the generation tests go through a fixture that puts a common
// request before their own arguments and skips when the model does not load. environ is handed to
// posix_spawn, so the child sees the same environment as the test.
extern char ** environ;

namespace {

// When started is false the other fields keep their defaults. A program killed by a signal leaves
// exit_code at -1, so a timeout normally shows as timed_out, exit -1 and signal 9.
struct RunResult {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;  // valid when the program exited normally
    int signal = 0;      // the signal that ended it, 0 when it exited
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Creates an empty file with a unique name and returns its path, or an empty string on failure.
// The caller has to remove the file.
std::string temp_path(const char * tag) {
    const char * dir = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. The six X characters must come last, because
    // mkstemp replaces them to make the name unique.
    std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/qlmk-run-" + tag + "-XXXXXX";
    // mkstemp writes the final name into its argument, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) return std::string();
    close(fd);
    return std::string(buf.data());
}

// Runs the program with the given arguments, standard output and error captured in files.
RunResult run_program(const std::vector<std::string> & args, int timeout_seconds = 300) {
    RunResult r;
    const std::string out_path = temp_path("out");
    const std::string err_path = temp_path("err");
    if (out_path.empty() || err_path.empty()) return r;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as standard input, a read in the child meets end of file at once instead of
    // waiting for a terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The file already exists from temp_path, so there is no O_CREAT and the mode argument of 0
    // has no effect.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_TRUNC, 0);

    // argv holds pointers into these strings, so argv_store must be complete before the pointers
    // are taken and must live until posix_spawn returns.
    std::vector<std::string> argv_store;
    argv_store.push_back(QLMK_RUN_EXE);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string & a : argv_store) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno. On failure started stays
    // false, and the temporary files are still removed below.
    int rc = posix_spawn(&pid, QLMK_RUN_EXE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        r.started = true;
        int status = 0;
        // The steady clock keeps the deadline right even if the system time is changed during a
        // run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
        while (true) {
            // With WNOHANG waitpid returns 0 while the child still runs, which lets the loop check
            // the deadline between polls.
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (w < 0) {
                // -1 marks the status as unknown, so neither the exit code nor the signal is
                // decoded from it below.
                status = -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                r.timed_out = true;
                kill(pid, SIGKILL);
                // The blocking wait reaps the killed child, so no zombie is left and status holds
                // how it ended.
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (status != -1 && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
        if (status != -1 && WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    }
    // The files are read after the wait loop, when the child has finished writing to them.
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return r;
}

// Gives the failure messages the complete outcome, since the captured files are gone by the time
// an assertion runs.
std::string describe(const RunResult & r) {
    return "exit " + std::to_string(r.exit_code) + ", signal " + std::to_string(r.signal) +
           (r.timed_out ? ", timed out" : "") + "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
}

bool contains(const std::string & hay, const std::string & needle) { return hay.find(needle) != std::string::npos; }

std::string write_temp_file(const char * tag, const std::string & content) {
    std::string path = temp_path(tag);
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
    // closed before the path is handed to a child process.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(QlmkRun, HelpListsEveryFlag) {
    RunResult r = run_program({"--help"});
    ASSERT_TRUE(r.started);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // "--n " carries a trailing space because a bare "--n" would also be found inside "--no-eos"
    // and "--no-stream".
    const char * flags[] = {"--model",        "--prompt",       "--prompt-file", "--memory",      "--ctx",
                            "--max-ctx",      "--n ",           "--temp",        "--top-k",       "--top-a",
                            "--top-p",        "--min-p",        "--typical",     "--tfs",         "--rep-pen",
                            "--rep-range",    "--rep-slope",    "--mirostat",    "--mirostat-tau", "--mirostat-eta",
                            "--sampler-order", "--seed",        "--threads",     "--batch-threads", "--batch-size",
                            "--stop",         "--ban",          "--bias",        "--grammar-file", "--eos-allowed",
                            "--no-eos",       "--smart-context", "--context-shift", "--gpu-layers", "--rope-scale",
                            "--rope-base",    "--lora",         "--debug",       "--quiet",       "--lib",
                            "--help",         "--no-stream"};
    for (const char * f : flags) EXPECT_TRUE(contains(r.out, f)) << "help does not list " << f << "\n" << r.out;
}

// Every bad command line is refused with exit code 2 and a message naming the problem, before the
// library is even opened (so these hold with any library, or none).
TEST(QlmkRun, BadCommandLinesExitTwo) {
    // Seventeen entries are one more than the limit of 16 named in the expected message. The same
    // count is used for the biases and bans below.
    std::vector<std::string> seventeen_stops;
    for (int i = 0; i < 17; ++i) {
        seventeen_stops.push_back("--stop");
        seventeen_stops.push_back("s" + std::to_string(i));
    }
    std::vector<std::string> seventeen_biases;
    for (int i = 0; i < 17; ++i) {
        seventeen_biases.push_back("--bias");
        seventeen_biases.push_back(std::to_string(i) + ":1");
    }
    std::vector<std::string> seventeen_bans;
    for (int i = 0; i < 17; ++i) {
        seventeen_bans.push_back("--ban");
        seventeen_bans.push_back("b" + std::to_string(i));
    }
    const std::string dir_as_file = "/";
    // message is a part of the expected error text, not the whole of it. Several cases sit just
    // past a limit: the last sampler order has eight entries against a maximum of 7, and with
    // --memory the 254 tokens fit a context of 256 alone but not with the extra 4, which make 258.
    // "12x" checks that characters after a valid number are refused too.
    struct Case {
        std::vector<std::string> args;
        const char * message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--ctx"}, "needs a value"},
        {{"--prompt"}, "needs a value"},
        {{"--ctx", "abc"}, "is not an integer"},
        {{"--ctx", "12x"}, "is not an integer"},
        {{"--ctx", "0"}, "out of range"},
        {{"--n", "99999999999"}, "out of range"},
        {{"--temp", "warm"}, "is not a number"},
        {{"--temp", "nan"}, "finite"},
        {{"--top-p", "1e99"}, "finite"},
        {{"--mirostat", "3"}, "out of range"},
        {{"--sampler-order", "6,0,9"}, "entry '9'"},
        {{"--sampler-order", "6,,0"}, "entry ''"},
        {{"--sampler-order", "0,1,2,3,4,5,6,0"}, "more than 7"},
        {{"--bias", "5"}, "ID:VALUE"},
        {{"--bias", "x:1"}, "token id"},
        {{"--bias", "5:big"}, "bias value"},
        {{"--quiet=yes"}, "takes no value"},
        {seventeen_stops, "at most 16"},
        {seventeen_biases, "at most 16"},
        {seventeen_bans, "at most 16"},
        {{"--prompt", "a", "--prompt-file", "/dev/null"}, "either --prompt or --prompt-file"},
        {{"--n", "300", "--ctx", "256"}, "exceeds the request context limit"},
        {{"--memory", "m", "--n", "254", "--ctx", "256"}, "plus 4"},
        {{"--prompt-file", "/nonexistent/qlmk/prompt.txt"}, "cannot read '/nonexistent/qlmk/prompt.txt'"},
        {{"--grammar-file", "/nonexistent/qlmk/g.gbnf"}, "cannot read '/nonexistent/qlmk/g.gbnf'"},
        {{"--prompt-file", dir_as_file}, "cannot read '/'"},
    };
    for (const Case & c : cases) {
        std::string joined;
        for (const std::string & a : c.args) joined += a + " ";
        // Adds the arguments of the current case to any failure message, since the assertions are
        // shared by the whole table.
        SCOPED_TRACE(joined);
        RunResult r = run_program(c.args);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exit_code, 2) << describe(r);
        EXPECT_TRUE(contains(r.err, c.message)) << "expected '" << c.message << "'\n" << describe(r);
        // The refusal must go to standard error alone, so that a caller piping standard output
        // receives nothing.
        EXPECT_TRUE(r.out.empty()) << describe(r);
    }
}

TEST(QlmkRun, LibraryThatCannotBeOpenedExitsOne) {
    RunResult r = run_program({"--lib", "/nonexistent/qlmk/libqlmk.so"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "cannot open the library '/nonexistent/qlmk/libqlmk.so'")) << describe(r);
    // dlerror's own words follow the path.
    EXPECT_TRUE(contains(r.err, "No such file")) << describe(r);

    // A shared object that is not the library: it opens, but the entry points are missing.
    const std::string not_qlmk = "/lib/x86_64-linux-gnu/libdl.so.2";
    // The path is specific to one architecture and directory layout, so this part runs just where
    // the file can be read.
    if (access(not_qlmk.c_str(), R_OK) == 0) {
        r = run_program({"--lib", not_qlmk});
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_TRUE(contains(r.err, "cannot resolve 'load_model'")) << describe(r);
    }
}

// A model that does not exist, or is not a model, fails to load cleanly through the real library.
TEST(QlmkRun, FailedLoadExitsOne) {
    const std::string garbage = write_temp_file("garbage", "this is not a model file at all\n");
    const std::string empty = write_temp_file("empty", "");
    // The three paths cover a missing file, a file with the wrong content and a file of zero
    // length. The first is wrapped in std::string so that the braced list has a single element
    // type.
    for (const std::string & model : {std::string("/nonexistent/qlmk/model.gguf"), garbage, empty}) {
        SCOPED_TRACE(model);
        RunResult r = run_program({"--model", model, "--quiet"});
        ASSERT_TRUE(r.started);
        // A crash inside the library would show as a signal, so this separates it from an orderly
        // failure with exit code 1.
        EXPECT_EQ(r.signal, 0) << describe(r);
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_TRUE(contains(r.err, "failed to load the model '" + model + "'")) << describe(r);
        EXPECT_TRUE(r.out.empty()) << describe(r);
    }
    std::remove(garbage.c_str());
    std::remove(empty.c_str());
}

// Runs the built-in model; skipped while the library cannot load it yet.
class QlmkRunGeneration : public ::testing::Test {
protected:
    // The test's own arguments follow the common ones, so StopSequenceEndsTheText passes its --n
    // 120 after the --n 24 given here. The seed and thread count are fixed so that two runs can be
    // compared.
    RunResult run(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--seed", "42", "--threads", "2", "--quiet", "--n", "24",
                                         "--prompt", "It is a truth universally acknowledged"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program(args);
    }
    // GTEST_SKIP returns from this helper but not from the test that called it, so the caller must
    // check IsSkipped() right afterwards.
    void skip_unless_loaded(const RunResult & r) {
        ASSERT_TRUE(r.started);
        ASSERT_EQ(r.signal, 0) << describe(r);
        if (r.exit_code == 1 && contains(r.err, "failed to load the model")) {
            GTEST_SKIP() << "the library does not load the built-in model yet";
        }
    }
    // atoi skips the padding after the colon, so "tokens generated:  24" gives 24. A missing line
    // gives -1, which fails the lower bound of 1 in the test.
    static int token_count(const std::string & err) {
        const std::string key = "tokens generated:";
        size_t p = err.find(key);
        return p == std::string::npos ? -1 : std::atoi(err.c_str() + p + key.size());
    }
};

TEST_F(QlmkRunGeneration, StreamedTextIsTheFinalText) {
    RunResult streamed = run({});
    skip_unless_loaded(streamed);
    if (IsSkipped()) return;
    ASSERT_EQ(streamed.exit_code, 0) << describe(streamed);
    // The program compares the streamed tokens with the result record itself and reports a mismatch.
    EXPECT_FALSE(contains(streamed.err, "differs from the final output")) << describe(streamed);
    // The padding spaces are part of the match, so a change to the column layout of the statistics
    // breaks this check and the next one.
    EXPECT_TRUE(contains(streamed.err, "stop reason:       STOP_")) << describe(streamed);
    EXPECT_TRUE(contains(streamed.err, "total generations: 1")) << describe(streamed);

    const std::string prompt = "It is a truth universally acknowledged";
    ASSERT_EQ(streamed.out.compare(0, prompt.size(), prompt), 0) << describe(streamed);
    // The extra 1 stands for the closing newline, so output made of the prompt and that newline
    // alone does not pass.
    EXPECT_GT(streamed.out.size(), prompt.size() + 1) << "nothing was generated\n" << describe(streamed);

    // The same request without streaming prints the result record: the same text.
    RunResult whole = run({"--no-stream"});
    ASSERT_EQ(whole.exit_code, 0) << describe(whole);
    EXPECT_EQ(streamed.out, whole.out);

    const int tokens = token_count(streamed.err);
    EXPECT_GE(tokens, 1) << describe(streamed);
    EXPECT_LE(tokens, 24) << describe(streamed);
    // Ending on the length limit means the full 24 tokens requested by run() were produced. Other
    // stop reasons may end with fewer.
    if (contains(streamed.err, "STOP_LENGTH")) {
        EXPECT_EQ(tokens, 24) << describe(streamed);
    }
}

TEST_F(QlmkRunGeneration, StopSequenceEndsTheText) {
    RunResult r = run({"--no-echo", "--n", "120", "--stop", ",", "--stop", "."});
    skip_unless_loaded(r);
    if (IsSkipped()) return;
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    std::string text = r.out;
    // pop_back on an empty string is undefined, so the text must be known to hold something first.
    ASSERT_FALSE(text.empty());
    text.pop_back();  // the closing newline
    if (contains(r.err, "STOP_SEQUENCE")) {
        // The generation ends with the token that completed the first stop sequence; that token stays
        // in the output.
        const size_t first = text.find_first_of(",.");
        ASSERT_NE(first, std::string::npos) << describe(r);
        // The stop character may be followed by more text from the same token, so a short tail is
        // allowed. For "Yes, and" the size is 8 and the comma is at 3, which leaves 5, below the
        // bound of 16.
        EXPECT_LT(text.size() - first, 16u) << describe(r);
    } else {
        // If the run ended for another reason, neither stop character may have appeared, or the
        // generation should have ended there.
        EXPECT_EQ(text.find_first_of(",."), std::string::npos) << describe(r);
    }
}

}  // namespace
