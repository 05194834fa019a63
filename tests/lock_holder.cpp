// Holds the lock that kiv takes on a file, as another run of kiv would,
// while a command runs: a write lock on the one byte at 2^62, taken through
// an open file description of its own; or on the byte DISTANCE bytes from
// it, as another program's lock beside kiv's.
//
// usage: lock_holder [--beside DISTANCE] FILE COMMAND [ARG ...]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	long distance = 0;
	if (argc > 2 && std::strcmp(argv[1], "--beside") == 0) {
		distance = std::strtol(argv[2], nullptr, 10);
		argc -= 2;
		argv += 2;
	}
	if (argc < 3) {
		std::fprintf(stderr, "usage: lock_holder [--beside DISTANCE] "
				     "FILE COMMAND [ARG ...]\n");
		return 2;
	}
	const int fd = open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0666);
	struct flock lock = {};
	lock.l_type = F_WRLCK;
	lock.l_whence = SEEK_SET;
	lock.l_start = (static_cast<off_t>(1) << 62) + distance;
	lock.l_len = 1;
	if (fd < 0 || fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
		std::perror(argv[1]);
		return 2;
	}
	const pid_t pid = fork();
	if (pid == 0) {
		execvp(argv[2], argv + 2);
		_exit(127);
	}
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return 2;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
