// Drives the real engine binary over pipes: write commands, read lines with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

class EngineProcess {
public:
    explicit EngineProcess(const std::vector<std::string>& args = {},
                           const std::string& binary = MARLUNE_BINARY) {
        int in[2], out[2], err[2];
        if (pipe(in) || pipe(out) || pipe(err))
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                close(fd);
            // In a cross build the emulator's command words come first.
            std::vector<std::string> words;
            std::istringstream emulator(MARLUNE_EMULATOR);
            for (std::string w; emulator >> w;)
                words.push_back(w);
            words.push_back(binary);
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        toEngine_ = in[1];
        fromEngine_ = out[0];
        errEngine_ = err[0];
        signal(SIGPIPE, SIG_IGN);
    }
    ~EngineProcess() {
        close_input();
        if (pid_ > 0 && !exited_) {
            // Give it a moment to exit on its own, then end it.
            for (int i = 0; i < 100 && !poll_exit(); ++i)
                usleep(20000);
            if (!exited_) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
            }
        }
        if (fromEngine_ >= 0)
            close(fromEngine_);
        if (errEngine_ >= 0)
            close(errEngine_);
    }

    void send(const std::string& text) {
        std::string line = text + "\n";
        if (toEngine_ >= 0 && write(toEngine_, line.data(), line.size()) < 0)
            close_input();
    }
    void send_raw(const std::string& bytes) {
        if (toEngine_ >= 0 && write(toEngine_, bytes.data(), bytes.size()) < 0)
            close_input();
    }
    void close_input() {
        if (toEngine_ >= 0)
            close(toEngine_);
        toEngine_ = -1;
    }

    // Next line of standard output (without the newline); false at the deadline or at EOF.
    bool read_line(std::string& line, double seconds = 20.0) {
        auto deadline = std::chrono::steady_clock::now()
                        + std::chrono::milliseconds(long(seconds * 1000));
        for (;;) {
            std::size_t nl = outBuf_.find('\n');
            if (nl != std::string::npos) {
                line = outBuf_.substr(0, nl);
                outBuf_.erase(0, nl + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0 || !fill(fromEngine_, outBuf_, int(left)))
                return false;
        }
    }
    // Reads lines until one starts with prefix; all lines read are kept in `seen`.
    bool wait_for(const std::string& prefix, std::vector<std::string>* seen = nullptr,
                  double seconds = 20.0) {
        auto deadline = std::chrono::steady_clock::now()
                        + std::chrono::milliseconds(long(seconds * 1000));
        std::string line;
        for (;;) {
            double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now())
                              .count();
            if (left <= 0 || !read_line(line, left))
                return false;
            if (seen)
                seen->push_back(line);
            if (line.compare(0, prefix.size(), prefix) == 0)
                return true;
        }
    }
    // Everything until the engine closes its output (it exits), with a deadline.
    std::string read_all(double seconds = 30.0) {
        std::string line, all;
        while (read_line(line, seconds))
            all += line + "\n";
        all += outBuf_;
        outBuf_.clear();
        return all;
    }
    std::string read_stderr(double seconds = 5.0) {
        std::string all;
        while (fill(errEngine_, all, int(seconds * 1000)))
            ;
        return all;
    }
    // Feeds all of input, then ends it, while collecting both output streams until the engine
    // closes them; all three pipes are served together, so that no side blocks the other.
    // False at the deadline.
    bool communicate(const std::string& input, std::string& out, std::string& err,
                     double seconds = 60.0) {
        auto deadline = std::chrono::steady_clock::now()
                        + std::chrono::milliseconds(long(seconds * 1000));
        if (toEngine_ >= 0)
            fcntl(toEngine_, F_SETFL, fcntl(toEngine_, F_GETFL) | O_NONBLOCK);
        std::size_t sent = 0;
        out = outBuf_;
        outBuf_.clear();
        bool outOpen = fromEngine_ >= 0, errOpen = errEngine_ >= 0;
        while (outOpen || errOpen) {
            if (sent == input.size())
                close_input();
            pollfd fds[3] = {{fromEngine_, POLLIN, 0}, {errEngine_, POLLIN, 0},
                             {toEngine_, POLLOUT, 0}};
            fds[0].fd = outOpen ? fromEngine_ : -1;
            fds[1].fd = errOpen ? errEngine_ : -1;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0 || poll(fds, 3, int(left)) <= 0)
                return false;
            if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
                ssize_t n = ::write(toEngine_, input.data() + sent, input.size() - sent);
                if (n > 0)
                    sent += std::size_t(n);
                else if (n < 0 && errno != EAGAIN)
                    sent = input.size();  // the engine stopped reading
            }
            char chunk[4096];
            if (fds[0].revents) {
                ssize_t n = ::read(fromEngine_, chunk, sizeof chunk);
                if (n > 0)
                    out.append(chunk, std::size_t(n));
                else
                    outOpen = false;
            }
            if (fds[1].revents) {
                ssize_t n = ::read(errEngine_, chunk, sizeof chunk);
                if (n > 0)
                    err.append(chunk, std::size_t(n));
                else
                    errOpen = false;
            }
        }
        close_input();
        return true;
    }

    // Waits for the process to end; returns its exit status or -1 on timeout or signal.
    int wait_exit(double seconds = 30.0) {
        for (int i = 0; i < int(seconds * 50) && !poll_exit(); ++i)
            usleep(20000);
        if (!exited_)
            return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    bool poll_exit() {
        if (exited_)
            return true;
        if (waitpid(pid_, &status_, WNOHANG) == pid_)
            exited_ = true;
        return exited_;
    }
    static bool fill(int fd, std::string& buf, int timeoutMs) {
        if (fd < 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buf.append(chunk, std::size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int toEngine_ = -1, fromEngine_ = -1, errEngine_ = -1;
    int status_ = 0;
    bool exited_ = false;
    std::string outBuf_;
};

// One whole run of the program on a command script: its exit status (-1 when it did not exit
// normally in time) and both output streams.
struct EngineRun {
    int status = -1;
    std::string out, err;
};
inline EngineRun run_engine_script(const std::string& input,
                                   const std::vector<std::string>& args = {},
                                   double seconds = 60.0) {
    EngineProcess e(args);
    EngineRun r;
    if (e.communicate(input, r.out, r.err, seconds))
        r.status = e.wait_exit(seconds);
    return r;
}

// A file name in the tests' temporary directory, private to this process: test programs of
// parallel runs share that directory.
inline std::string private_temp_path(const std::string& name) {
    return ::testing::TempDir() + "marlune_" + std::to_string(getpid()) + "_" + name;
}
