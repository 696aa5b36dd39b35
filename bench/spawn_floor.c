/* The floor of any forwarder that outlives its child: start the program named
 * by the arguments with posix_spawn, wait for it and exit with its status
 * (255 when a signal ended it). bench/forward.sh times it beside the tool.
 *
 * With "-w FILE" first, a successful child is followed by the steps of a safe
 * record of its use, the least any forwarder that keeps such a record must
 * do: a lock file beside FILE, FILE read, a temporary file written with the
 * same bytes, fsync, rename over FILE, the lock file removed. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static int Record(const char* path) {
  char lock[4096], tmp[4096], buf[1 << 16];
  snprintf(lock, sizeof lock, "%s.lock", path);
  snprintf(tmp, sizeof tmp, "%s.tmp-%d", path, (int)getpid());
  int l = open(lock, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (l < 0) return 1;
  int in = open(path, O_RDONLY | O_CLOEXEC);
  ssize_t n = in < 0 ? -1 : read(in, buf, sizeof buf);
  if (in >= 0) close(in);
  int out = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int rc = n < 0 || out < 0 || write(out, buf, (size_t)n) != n || fsync(out) != 0 ||
           close(out) != 0 || rename(tmp, path) != 0;
  close(l);
  unlink(lock);
  return rc;
}

int main(int argc, char** argv) {
  const char* record = NULL;
  if (argc > 2 && strcmp(argv[1], "-w") == 0) {
    record = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) return 2;
  pid_t pid;
  if (posix_spawn(&pid, argv[1], NULL, NULL, argv + 1, environ) != 0) return 14;
  int status;
  if (waitpid(pid, &status, 0) < 0) return 1;
  if (!WIFEXITED(status)) return 255;
  if (record && WEXITSTATUS(status) == 0 && Record(record) != 0) return 1;
  return WEXITSTATUS(status);
}
