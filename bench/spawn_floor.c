/* The floor of any forwarder that outlives its child: start the program named
 * by the arguments with posix_spawn, wait for it and exit with its status
 * (255 when a signal ended it). bench/forward.sh times it beside the tool. */
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  pid_t pid;
  if (posix_spawn(&pid, argv[1], NULL, NULL, argv + 1, environ) != 0) return 14;
  int status;
  if (waitpid(pid, &status, 0) < 0) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}
