// SPDX-License-Identifier: GPL-2.0-or-later
// Link-time wraps (-Wl,--wrap=...) of the allocator and the monotonic clock
// for the code under test; see fake.h.
#include <errno.h>
#include <string.h>
#include <time.h>

#include "fake.h"

extern "C" {
// With --wrap, the linker binds these names to the genuine functions. The wrappers must call them,
// since the plain names would lead back into the wrappers.
void *__real_malloc(size_t size);
void *__real_realloc(void *p, size_t size);
void __real_free(void *p);
char *__real_strdup(const char *s);
int __real_clock_gettime(clockid_t clock, struct timespec *ts);
}

namespace fake {
namespace {
Alloc the_alloc;

// True when this watched allocation is the one to fail.
bool failing(const char *kind, size_t size)
{
    if (!the_alloc.watch)
        return false;
    // Counts before comparing, so watch_alloc(2) lets the first allocation through, fails the
    // second with ENOMEM and lets later ones succeed. A failed attempt is still counted and
    // listed.
    the_alloc.count++;
    the_alloc.events.emplace_back(kind, size);
    if (the_alloc.fail_at != 0 && the_alloc.count == the_alloc.fail_at) {
        errno = ENOMEM;
        return true;
    }
    return false;
}

void note_live(void *p, size_t size)
{
    if (the_alloc.watch && p != nullptr)
        the_alloc.live[p] = size;
}
}  // namespace

Alloc &alloc() { return the_alloc; }

void watch_alloc(int fail_at)
{
    // Starts from an empty observer, dropping earlier counts, events and live blocks.
    the_alloc = Alloc{};
    the_alloc.fail_at = fail_at;
    the_alloc.watch = true;
}

void unwatch_alloc() { the_alloc.watch = false; }

}  // namespace fake

extern "C" {

void *__wrap_malloc(size_t size)
{
    if (fake::failing("malloc", size))
        return nullptr;
    void *p = __real_malloc(size);
    fake::note_live(p, size);
    return p;
}

void *__wrap_realloc(void *old, size_t size)
{
    if (fake::failing("realloc", size))
        return nullptr;
    void *p = __real_realloc(old, size);
    if (p != nullptr && fake::the_alloc.watch) {
        // The block may have moved, so the old address gives way to the new one. A failed realloc
        // leaves the old block valid and listed.
        fake::the_alloc.live.erase(old);
        fake::note_live(p, size);
    }
    return p;
}

char *__wrap_strdup(const char *s)
{
    if (fake::failing("strdup", strlen(s) + 1))
        return nullptr;
    char *p = __real_strdup(s);
    fake::note_live(p, strlen(s) + 1);
    return p;
}

void __wrap_free(void *p)
{
    // Also done while not watching, so blocks freed after unwatch_alloc() leave the live map.
    if (p != nullptr)
        fake::the_alloc.live.erase(p);
    __real_free(p);
}

int __wrap_clock_gettime(clockid_t clock, struct timespec *ts)
{
    if (clock != CLOCK_MONOTONIC)
        return __real_clock_gettime(clock, ts);
    int64_t ns = fake::state().now_ns;
    // 1001500000000 ns becomes 1001 s and 500000000 ns.
    ts->tv_sec = static_cast<time_t>(ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
    return 0;
}

}  // extern "C"
