// Runs the qlmk-run host program in a pseudo-terminal and reads the screen it leaves: the text
// streamed on standard output must read whole there, with the library's progress shown as well,
// while a redirected standard output still holds the text alone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kColumns = 120;
const char * kPrompt = "It is a truth universally acknowledged";

// What a terminal of kColumns columns shows after the bytes: printable characters overwrite the
// cell under the cursor and wrap at the right margin, a carriage return goes to the start of the
// row, a line feed to the next row. Escape sequences are skipped. Rows continued by a wrap are
// joined, so each returned line is one logical line.
std::vector<std::string> screen_lines(const std::string & bytes) {
    struct Row {
        std::vector<std::string> cells;
        bool wrapped = false;
    };
    std::vector<Row> rows(1);
    size_t row = 0, col = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = (unsigned char)bytes[i];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            ++row;
            if (row == rows.size()) rows.emplace_back();
        } else if (c == 0x1b) {
            // CSI: ESC [ parameters final-letter; other escapes: ESC and one character.
            if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
                i += 2;
                while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e)) ++i;
            } else {
                ++i;
            }
        } else if (c == '\b') {
            if (col > 0) --col;
        } else if ((c & 0xc0) == 0x80) {
            // A continuation byte belongs to the character before it.
            if (col > 0 && col - 1 < rows[row].cells.size()) rows[row].cells[col - 1] += (char)c;
        } else if (c >= 0x20 && c != 0x7f) {
            if (col == (size_t)kColumns) {
                rows[row].wrapped = true;
                ++row;
                if (row == rows.size()) rows.emplace_back();
                col = 0;
            }
            std::vector<std::string> & cells = rows[row].cells;
            if (col >= cells.size()) cells.resize(col + 1, " ");
            cells[col] = std::string(1, (char)c);
            ++col;
        }
    }
    std::vector<std::string> lines;
    std::string cur;
    for (const Row & r : rows) {
        for (const std::string & cell : r.cells) cur += cell;
        if (!r.wrapped) {
            lines.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

std::string join(const std::vector<std::string> & lines) {
    std::string out;
    for (const std::string & l : lines) out += l + "\n";
    return out;
}

struct TerminalRun {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;
    std::string terminal;  // every byte the program wrote to the terminal
    std::string piped;     // standard output, when it was sent to a pipe
};

// Reads whatever is ready on the descriptors (a closed one is set to -1).
void pump(int & tty_fd, int & pipe_fd, TerminalRun & r, int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (tty_fd >= 0) fds[n++] = {tty_fd, POLLIN, 0};
    if (pipe_fd >= 0) fds[n++] = {pipe_fd, POLLIN, 0};
    if (n == 0 || poll(fds, n, timeout_ms) <= 0) return;
    for (int k = 0; k < n; ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t got = read(fds[k].fd, buf, sizeof buf);
        const bool is_tty = fds[k].fd == tty_fd;
        if (got > 0) {
            (is_tty ? r.terminal : r.piped).append(buf, (size_t)got);
        } else if (got == 0 || errno != EINTR) {
            // The terminal's master reads EIO once the program and its children have closed it.
            close(fds[k].fd);
            (is_tty ? tty_fd : pipe_fd) = -1;
        }
    }
}

// Runs qlmk-run on a pseudo-terminal of kColumns columns (its standard input, output and error),
// or with its standard output sent to a pipe instead when pipe_stdout is set.
TerminalRun run_in_terminal(const std::vector<std::string> & args, bool pipe_stdout, int timeout_seconds = 300) {
    TerminalRun r;
    int out_pipe[2] = {-1, -1};
    if (pipe_stdout && pipe(out_pipe) != 0) return r;
    winsize ws{};
    ws.ws_col = kColumns;
    ws.ws_row = 40;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return r;
    if (pid == 0) {
        if (pipe_stdout) {
            dup2(out_pipe[1], STDOUT_FILENO);
            close(out_pipe[0]);
            close(out_pipe[1]);
        }
        std::vector<std::string> store = {QLMK_RUN_EXE};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string & a : store) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(QLMK_RUN_EXE, argv.data());
        _exit(127);
    }
    r.started = true;
    if (pipe_stdout) close(out_pipe[1]);
    int pipe_fd = out_pipe[0];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    bool reaped = false;
    while (master >= 0 || pipe_fd >= 0) {
        pump(master, pipe_fd, r, 50);
        if (!reaped && waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            // Whatever is still buffered in the terminal or the pipe.
            for (int i = 0; i < 20 && (master >= 0 || pipe_fd >= 0); ++i) pump(master, pipe_fd, r, 20);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    if (master >= 0) close(master);
    if (pipe_fd >= 0) close(pipe_fd);
    if (!reaped) waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
}

std::vector<std::string> request(int n) {
    return {"--model", std::string(QLMK_SOURCE_DIR) + "/models/austen-tiny-q8_0.gguf", "--seed", "7",
            "--top-k", "1", "--no-eos", "--threads", "2", "--n", std::to_string(n), "--prompt", kPrompt};
}

// The pseudo-terminal turns each line feed into a carriage return and a line feed.
std::string without_carriage_returns(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

}  // namespace

// The screen emulation itself: overwriting, wrapping and the joining of wrapped rows.
TEST(TerminalScreen, CarriageReturnsOverwriteAndWrappedRowsJoin) {
    const std::string long_text(kColumns + 10, 'x');
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"hello\rJ", {"Jello"}},
        {"abc\r\ndef\r\n", {"abc", "def", ""}},
        {long_text + "\rAB", {std::string(kColumns, 'x') + "ABxxxxxxxx"}},
        {"caf\xc3\xa9\rC", {"Caf\xc3\xa9"}},
        {"a\x1b[2Kb", {"ab"}},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(screen_lines(c.bytes), c.lines) << c.bytes;
    }
}

// In a terminal the text streams whole (no progress line lands on it), the progress is shown,
// and the program ends as usual. With standard output redirected, the text alone goes there and
// the progress stays on the terminal, as before.
TEST(QlmkRunTerminal, StreamedTextReadsWholeAndProgressIsShown) {
    const int n = 60;
    const TerminalRun piped = run_in_terminal(request(n), true);
    ASSERT_TRUE(piped.started);
    ASSERT_FALSE(piped.timed_out);
    ASSERT_EQ(piped.exit_code, 0) << piped.terminal;
    ASSERT_GT(piped.piped.size(), strlen(kPrompt) + 1);
    ASSERT_EQ(piped.piped.rfind(kPrompt, 0), 0u) << piped.piped;
    ASSERT_EQ(piped.piped.back(), '\n');
    // Redirected: standard output holds the prompt and the text alone, the terminal the rest.
    const std::string text = piped.piped.substr(0, piped.piped.size() - 1);
    EXPECT_EQ(piped.terminal.find(text), std::string::npos);
    const std::string progress = "Generating (" + std::to_string(n) + " / " + std::to_string(n) + " tokens)";
    EXPECT_NE(join(screen_lines(piped.terminal)).find(progress), std::string::npos) << piped.terminal;

    const TerminalRun tty = run_in_terminal(request(n), false);
    ASSERT_TRUE(tty.started);
    ASSERT_FALSE(tty.timed_out);
    ASSERT_EQ(tty.exit_code, 0) << tty.terminal;
    const std::string screen = join(screen_lines(tty.terminal));
    // The same request gives the same text; on the screen it reads whole, and it stands in the
    // byte stream unbroken too (nothing was written into the middle of it).
    EXPECT_NE(screen.find(text), std::string::npos) << "text:\n" << text << "\nscreen:\n" << screen;
    EXPECT_NE(without_carriage_returns(tty.terminal).find(text), std::string::npos) << tty.terminal;
    EXPECT_NE(screen.find(progress), std::string::npos) << screen;
    EXPECT_NE(screen.find("qlmk-run statistics:"), std::string::npos) << screen;
    EXPECT_NE(screen.find("tokens generated:  " + std::to_string(n)), std::string::npos) << screen;
}
