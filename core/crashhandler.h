#pragma once

#include <csignal>

// Installs one handler for SIGSEGV, SIGFPE, SIGINT, SIGILL, SIGTERM and SIGABRT on a static
// alternate stack of at least 8192 bytes (more where the C library recommends more). The handler
// writes one "Caught SIG..." line to stderr and calls _Exit(1). A set-up failure ends the process
// through err(1, "sigaltstack") or err(1, "sigaction").
// From then on every thread the process starts (QThread, std::thread, Qt's own) gets an
// alternate stack of its own as well, so a stack overflow on any thread still gets its line.
void InitializeCrashHandler();

void posix_signal_handler(int signal, siginfo_t* info, void* context);

// The line (without line feed) that the handler writes for a signal and si_code, or nullptr for
// a signal it does not name. Async-signal-safe: returns a static text.
const char* CrashLineForSignal(int signal, int code);

// How the thread start hook finds the C library's pthread_create: dlsym(RTLD_NEXT, ...) unless a
// test puts a lookup of its own in place (one that fails, to show that thread creation does not
// depend on it). Passing nullptr restores dlsym. Call before the threads concerned start.
using CrashHandlerSymbolLookup = void* (*)(void* handle, const char* name);
void SetThreadStartLookupForTests(CrashHandlerSymbolLookup lookup);
