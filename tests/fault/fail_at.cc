// Preloaded before libfiu's POSIX preload library, which wraps the system
// calls and asks a failure point before each: this makes one point fail at
// chosen calls, for the fault-injection tests. Set by the environment:
//
//   STACKGEN_FAIL=POINT:WHEN:ERRNO
//
// WHEN is N (fail the Nth call only), N+ (the Nth and every later one) or
// P/SEED (each call with probability P, from a generator seeded by SEED, so
// that a run can be repeated). ERRNO is the error the call fails with.
#include <fiu-control.h>
#include <fiu.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

unsigned long calls = 0;
unsigned long nth = 0;
bool onward = false;
double probability = 0;
std::uint64_t state = 0;
long err = 0;

// xorshift64*: enough for spreading failures, and the same on every host.
double uniform() {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<double>((state * 0x2545F4914F6CDD1DULL) >> 11) / 9007199254740992.0;
}

int decide(const char *, int *failnum, void **failinfo, unsigned int *) {
  ++calls;
  const bool fail =
      probability > 0 ? uniform() < probability : calls == nth || (onward && calls > nth);
  if (fail) {
    *failnum = 1;
    *failinfo = reinterpret_cast<void *>(err);
  }
  return fail ? 1 : 0;
}

__attribute__((constructor)) void setup() {
  const char *setting = std::getenv("STACKGEN_FAIL");
  if (setting == nullptr)
    return;
  char point[128];
  char when[64];
  if (std::sscanf(setting, "%127[^:]:%63[^:]:%ld", point, when, &err) != 3) {
    std::fprintf(stderr, "fail_at: bad STACKGEN_FAIL '%s'\n", setting);
    std::abort();
  }
  if (const char *slash = std::strchr(when, '/'); slash != nullptr) {
    probability = std::strtod(when, nullptr);
    state = std::strtoull(slash + 1, nullptr, 10) * 0x9E3779B97F4A7C15ULL + 1;
  } else {
    nth = std::strtoul(when, nullptr, 10);
    onward = std::strchr(when, '+') != nullptr;
  }
  fiu_init(0);
  fiu_enable_external(point, 1, nullptr, 0, decide);
}

}  // namespace
