#include "core/crashhandler.h"

#include <dlfcn.h>
#include <limits.h>
#include <err.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer) || __has_feature(hwaddress_sanitizer)
// Clang links a sanitizer's run time into the executable itself, where this definition would
// take the place of its pthread_create interceptor instead of wrapping it (RTLD_NEXT looks past
// the executable), and the run time would not know the threads. Such builds go without it.
#define NRI_NO_THREAD_START_HOOK 1
#endif
#endif

namespace {

// The alternate stack exists before any signal can arrive, so a stack overflow still gets its
// line. 8192 bytes is the floor; the size actually registered is the larger of that and the C
// library's run-time recommendation (sysconf(_SC_SIGSTKSZ)), because the kernel's signal frame
// alone grows with the CPU's register state (about 3.4 KiB with AVX-512, over 8 KiB with AMX,
// where sigaltstack would refuse 8192 bytes outright).
constexpr std::size_t MinimumAltStackBytes = 8192;
constexpr std::size_t AltStackBufferBytes = 64 * 1024;
alignas(64) char altStack[AltStackBufferBytes];

std::size_t AltStackBytes()
{
    std::size_t size = MinimumAltStackBytes;
    const long recommended = sysconf(_SC_SIGSTKSZ);
    if (recommended > 0 && static_cast<std::size_t>(recommended) > size)
        size = static_cast<std::size_t>(recommended);
    if (size > AltStackBufferBytes)
        size = AltStackBufferBytes;
    return size;
}

// Set once the handler is installed: from then on every new thread gets an alternate stack.
std::atomic<bool> crashHandlerInstalled{false};

#ifndef NRI_NO_THREAD_START_HOOK
// An alternate stack belongs to one thread (sigaltstack is per thread, and a new thread starts
// without one), so the main thread's static stack does nothing for a worker whose own stack
// overflows: the kernel then finds no stack to run the handler on and kills the process without
// its line. Each thread started after the handler's installation therefore gets a stack of its
// own, unless one is already in place (sanitizer run times give every thread theirs, and free it
// themselves when the thread ends).
//
// The stack must outlive everything the thread runs, its thread-local destructors included (a
// fault in one of those must still get its line). The C library runs, after the start routine
// returns (or the thread exits or is cancelled), first the C++ thread_local destructors and then
// the destructors of pthread keys, in up to PTHREAD_DESTRUCTOR_ITERATIONS rounds while any key
// still holds a value. The stack is held by a key of its own whose destructor sets the key
// again until the last round, and only then takes the stack down.
struct ThreadAltStack
{
    void* memory = nullptr;
    std::size_t bytes = 0;
    int destructorRounds = 0;
};

pthread_key_t altStackKey;
std::atomic<bool> altStackKeyMade{false};

void ReleaseThreadAltStack(void* value)
{
    auto* stack = static_cast<ThreadAltStack*>(value);
    if (++stack->destructorRounds < PTHREAD_DESTRUCTOR_ITERATIONS && pthread_setspecific(altStackKey, stack) == 0)
        return; // another round: destructors of other keys may still run on this thread
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(stack->memory, stack->bytes);
    delete stack;
}

void MakeAltStackKey()
{
    if (pthread_key_create(&altStackKey, ReleaseThreadAltStack) == 0)
        altStackKeyMade.store(true, std::memory_order_release);
}

// Gives the calling thread its alternate stack for the rest of its life. Without one (no memory,
// no key) the thread runs as it would have before: without its line on a fault.
void GiveThreadAnAltStack()
{
    if (!altStackKeyMade.load(std::memory_order_acquire))
        return;
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= MinimumAltStackBytes)
        return;
    auto* stack = new (std::nothrow) ThreadAltStack;
    if (stack == nullptr)
        return;
    const std::size_t size = AltStackBytes();
    void* area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (area == MAP_FAILED) {
        delete stack;
        return;
    }
    stack->memory = area;
    stack->bytes = size;
    stack_t registered = {};
    registered.ss_sp = area;
    registered.ss_size = size;
    registered.ss_flags = 0;
    if (pthread_setspecific(altStackKey, stack) != 0 || sigaltstack(&registered, nullptr) != 0) {
        pthread_setspecific(altStackKey, nullptr);
        munmap(area, size);
        delete stack;
    }
}

struct ThreadStart
{
    void* (*routine)(void*);
    void* argument;
};

void* StartWithAltStack(void* raw)
{
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    GiveThreadAnAltStack();
    return start.routine(start.argument);
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<CrashHandlerSymbolLookup> symbolLookup{nullptr}; // nullptr: dlsym
std::atomic<PthreadCreate> nextPthreadCreate{nullptr};

// The C library's pthread_create, or a sanitizer's interceptor that wraps it. Where the plain
// lookup finds nothing, the C library's own definition by its symbol versions (x86-64 glibc:
// GLIBC_2.34 since it moved into libc, GLIBC_2.2.5 before), first among the objects after this
// one and then in libc.so.6 itself. Null only when none of these exists.
PthreadCreate LookUpPthreadCreate()
{
    const CrashHandlerSymbolLookup lookup = symbolLookup.load(std::memory_order_acquire);
    void* found = lookup ? lookup(RTLD_NEXT, "pthread_create") : dlsym(RTLD_NEXT, "pthread_create");
    const char* const versions[] = {"GLIBC_2.34", "GLIBC_2.2.5"};
    for (const char* version : versions) {
        if (found == nullptr)
            found = dlvsym(RTLD_NEXT, "pthread_create", version);
    }
    if (found == nullptr) {
        if (void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD)) {
            for (const char* version : versions) {
                if (found == nullptr)
                    found = dlvsym(libc, "pthread_create", version);
            }
            dlclose(libc); // the C library stays: NOLOAD only took another reference
        }
    }
    return reinterpret_cast<PthreadCreate>(found);
}

PthreadCreate NextPthreadCreate()
{
    PthreadCreate next = nextPthreadCreate.load(std::memory_order_acquire);
    if (next == nullptr) {
        next = LookUpPthreadCreate();
        nextPthreadCreate.store(next, std::memory_order_release);
    }
    return next;
}
#endif

// Longest line of the table plus its line feed fits easily.
constexpr std::size_t LineBufferBytes = 128;

} // namespace

const char* CrashLineForSignal(int signal, int code)
{
    switch (signal) {
    case SIGINT:
        return "Caught SIGINT: Interactive attention signal, (usually ctrl+c)";
    case SIGABRT:
        return "Caught SIGABRT: usually caused by an abort() or assert()";
    case SIGSEGV:
        return "Caught SIGSEGV: Segmentation Fault";
    case SIGTERM:
        return "Caught SIGTERM: a termination request was sent to the program";
    case SIGFPE:
        switch (code) {
        case FPE_INTDIV:
            return "Caught SIGFPE: (integer divide by zero)";
        case FPE_INTOVF:
            return "Caught SIGFPE: (integer overflow)";
        case FPE_FLTDIV:
            return "Caught SIGFPE: (floating-point divide by zero)";
        case FPE_FLTOVF:
            return "Caught SIGFPE: (floating-point overflow)";
        case FPE_FLTUND:
            return "Caught SIGFPE: (floating-point underflow)";
        case FPE_FLTRES:
            return "Caught SIGFPE: (floating-point inexact result)";
        case FPE_FLTINV:
            return "Caught SIGFPE: (floating-point invalid operation)";
        case FPE_FLTSUB:
            return "Caught SIGFPE: (subscript out of range)";
        default:
            return "Caught SIGFPE: Arithmetic Exception";
        }
    case SIGILL:
        switch (code) {
        case ILL_ILLOPC:
            return "Caught SIGILL: (illegal opcode)";
        case ILL_ILLOPN:
            return "Caught SIGILL: (illegal operand)";
        case ILL_ILLADR:
            return "Caught SIGILL: (illegal addressing mode)";
        case ILL_ILLTRP:
            return "Caught SIGILL: (illegal trap)";
        case ILL_PRVOPC:
            return "Caught SIGILL: (privileged opcode)";
        case ILL_PRVREG:
            return "Caught SIGILL: (privileged register)";
        case ILL_COPROC:
            return "Caught SIGILL: (coprocessor error)";
        case ILL_BADSTK:
            return "Caught SIGILL: (internal stack error)";
        default:
            return "Caught SIGILL: Illegal Instruction";
        }
    default:
        return nullptr;
    }
}

// Runs on the alternate stack of whichever thread got the signal. Only async-signal-safe calls:
// the line and its line feed are copied into a stack buffer so that one write(2) carries both
// (a pipe reader never sees another thread's output between them), then _Exit skips every
// destructor, exit handler and stream flush.
void posix_signal_handler(int signal, siginfo_t* info, void* /*context*/)
{
    const char* line = CrashLineForSignal(signal, info ? info->si_code : 0);
    if (line) {
        char buffer[LineBufferBytes];
        std::size_t length = 0;
        while (line[length] != '\0' && length < sizeof(buffer) - 1) {
            buffer[length] = line[length];
            ++length;
        }
        buffer[length++] = '\n';
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = write(STDERR_FILENO, buffer + done, length - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
    }
    _Exit(1);
}

void InitializeCrashHandler()
{
    stack_t stack = {};
    stack.ss_sp = altStack;
    stack.ss_size = AltStackBytes();
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0)
        err(1, "sigaltstack");

    struct sigaction action = {};
    action.sa_sigaction = posix_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;

    const int signals[] = {SIGSEGV, SIGFPE, SIGINT, SIGILL, SIGTERM, SIGABRT};
    for (int signal : signals) {
        if (sigaction(signal, &action, nullptr) != 0)
            err(1, "sigaction");
    }
#ifndef NRI_NO_THREAD_START_HOOK
    static pthread_once_t keyOnce = PTHREAD_ONCE_INIT;
    pthread_once(&keyOnce, MakeAltStackKey);
#endif
    crashHandlerInstalled.store(true, std::memory_order_release);
}

void SetThreadStartLookupForTests(CrashHandlerSymbolLookup lookup)
{
#ifndef NRI_NO_THREAD_START_HOOK
    symbolLookup.store(lookup, std::memory_order_release);
    nextPthreadCreate.store(nullptr, std::memory_order_release);
#else
    (void)lookup;
#endif
}

#ifndef NRI_NO_THREAD_START_HOOK
// Every thread of the process starts here: QThread, std::thread and the threads inside Qt and
// the C library all call pthread_create, and the dynamic linker binds those calls to this
// definition in the executable ahead of the C library's. That is the one place every worker
// thread passes before its first instruction of its own, so it is where each gets its
// alternate stack.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) noexcept
{
    const PthreadCreate next = NextPthreadCreate();
    if (next == nullptr)
        return EAGAIN;
    if (!crashHandlerInstalled.load(std::memory_order_acquire))
        return next(thread, attributes, routine, argument);
    auto* start = new (std::nothrow) ThreadStart{routine, argument};
    if (start == nullptr)
        return next(thread, attributes, routine, argument);
    const int result = next(thread, attributes, StartWithAltStack, start);
    if (result != 0)
        delete start;
    return result;
}
#endif
