/*
 * The floor under kiv's cost: makes the write(2) calls that a finished run
 * of kiv made, one to standard output (the record's whole trace) and one to
 * kiv_odp.txt (its line) per record, the same bytes in the same pieces, and
 * nothing else.  Its inputs are
 * mapped and read in before the first write, and cut beforehand, so that a
 * timed run is the writes alone and a start-up as small as a C program's.
 *
 * usage: floor --plan TRACE LINES >PLAN
 *        floor TRACE LINES PLAN
 *
 * TRACE is what the run printed and LINES what it appended; the plan is
 * the length of each write, in turn, as 32-bit numbers.  The lines are
 * appended to kiv_odp.txt in the current folder.
 */

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *map(const char *path, size_t *size)
{
	struct stat st;
	const int fd = open(path, O_RDONLY);
	if (fd < 0 || fstat(fd, &st) != 0) {
		perror(path);
		exit(1);
	}
	*size = (size_t)st.st_size;
	if (*size == 0)
		return "";
	const char *p =
	    mmap(NULL, *size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
	if (p == MAP_FAILED) {
		perror(path);
		exit(1);
	}
	close(fd);
	return p;
}

static const char *after_newline(const char *p, const char *end)
{
	const char *nl = memchr(p, '\n', (size_t)(end - p));
	return nl == NULL ? end : nl + 1;
}

static void plan(uint32_t len)
{
	if (fwrite(&len, sizeof len, 1, stdout) != 1) {
		perror("plan");
		exit(1);
	}
}

/*
 * kiv writes each record's trace whole, in one write: its starting value's
 * line, its walk, the empty line where it meets 1 or 4, and one value more;
 * then the record's result line, in another.
 */
static int make_plan(const char *trace_path, const char *lines_path)
{
	size_t trace_size, lines_size;
	const char *t = map(trace_path, &trace_size);
	const char *l = map(lines_path, &lines_size);
	const char *t_end = t + trace_size, *l_end = l + lines_size;
	while (l < l_end) {
		const char *empty = after_newline(t, t_end) - 1;
		while (empty + 1 < t_end &&
		       !(empty[0] == '\n' && empty[1] == '\n'))
			empty = after_newline(empty + 1, t_end) - 1;
		const char *record_end = after_newline(empty + 2, t_end);
		plan((uint32_t)(record_end - t));
		const char *line_end = after_newline(l, l_end);
		plan((uint32_t)(line_end - l));
		t = record_end;
		l = line_end;
	}
	return fflush(stdout) != 0;
}

static void put(int fd, const char *p, uint32_t len)
{
	if (write(fd, p, len) != (ssize_t)len) {
		perror("write");
		exit(1);
	}
}

int main(int argc, char **argv)
{
	if (argc == 4 && strcmp(argv[1], "--plan") == 0)
		return make_plan(argv[2], argv[3]);
	if (argc != 4) {
		fputs("usage: floor --plan TRACE LINES >PLAN\n"
		      "       floor TRACE LINES PLAN\n",
		      stderr);
		return 2;
	}
	size_t trace_size, lines_size, plan_size;
	const char *t = map(argv[1], &trace_size);
	const char *l = map(argv[2], &lines_size);
	const uint32_t *len = (const uint32_t *)map(argv[3], &plan_size);
	const uint32_t *end = len + plan_size / sizeof *len;
	const int result =
	    open("kiv_odp.txt", O_WRONLY | O_APPEND | O_CREAT, 0666);
	if (result < 0) {
		perror("kiv_odp.txt");
		return 1;
	}
	while (end - len > 1) {
		put(1, t, len[0]);
		t += len[0];
		put(result, l, len[1]);
		l += len[1];
		len += 2;
	}
	if (len < end)
		put(1, t, len[0]);
	return 0;
}
