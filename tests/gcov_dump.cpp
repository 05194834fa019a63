// Preloaded into kiv built for coverage (tests/coverage): a run that ends
// by _Exit(), _exit() or raise() writes its coverage first, as one that
// returns from main() or calls exit() does by itself.  The program must
// export __gcov_dump (-rdynamic, -Wl,--undefined=__gcov_dump).

#include <csignal>
#include <dlfcn.h>
#include <unistd.h>

namespace
{

void dump_coverage()
{
	using dump = void (*)();
	if (const auto call =
		reinterpret_cast<dump>(dlsym(RTLD_DEFAULT, "__gcov_dump")))
		call();
}

template <typename Call> Call real(const char *name)
{
	return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

void _exit(int status)
{
	dump_coverage();
	real<void (*)(int)>("_exit")(status);
	for (;;) {
	}
}

void _Exit(int status) noexcept
{
	dump_coverage();
	real<void (*)(int)>("_Exit")(status);
	for (;;) {
	}
}

int raise(int signal) noexcept
{
	dump_coverage();
	return real<int (*)(int)>("raise")(signal);
}

} // extern "C"
