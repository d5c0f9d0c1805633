#include "plumbing/cleanup.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace shpio_tool {

namespace {

constexpr int kSlots = 512;
std::atomic<char *> g_paths[kSlots];

// Only async-signal-safe calls: unlink, rmdir, sigaction, raise.
extern "C" void OnSignal(int sig) {
    for (auto &slot : g_paths)
        if (const char *p = slot.load())
            unlink(p);
    for (int pass = 0; pass < 3; pass++) // folders inside folders
        for (int i = kSlots - 1; i >= 0; i--)
            if (const char *p = g_paths[i].load())
                rmdir(p);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    raise(sig);
}

} // namespace

void InstallSignalCleanup() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        struct sigaction old {};
        // A signal the caller ignores (nohup, a shell's SIGPIPE policy)
        // stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
    // A file size limit makes a write fail (EFBIG) instead of ending the
    // process, so temporary files are removed as after any failure.
    signal(SIGXFSZ, SIG_IGN);
}

void RemoveOnSignal(const std::string &path) {
    char *copy = strdup(path.c_str());
    if (copy == nullptr)
        return;
    for (auto &slot : g_paths) {
        char *expected = nullptr;
        if (slot.compare_exchange_strong(expected, copy))
            return;
    }
    std::free(copy);
}

void ForgetOnSignal(const std::string &path) {
    for (auto &slot : g_paths) {
        char *p = slot.load();
        if (p != nullptr && path == p && slot.compare_exchange_strong(p, nullptr)) {
            std::free(p);
            return;
        }
    }
}

} // namespace shpio_tool
