/* Starts a program and measures how long it takes until something bright is painted in a rectangle of the screen.
 *
 *   bench_paint_probe [-r X,Y,W,H] [-b LEVEL] [-i MS] [-T MS] [-o LOG] [-p PIDFILE] -- PROGRAM [ARG...]
 *   bench_paint_probe -n [-o LOG] [-p PIDFILE] -- PROGRAM [ARG...]
 *
 *   -r  the rectangle of the root window to watch (default 40,55,200,65: the start screen's heading)
 *   -b  a pixel counts as painted when its red, green and blue are all at least LEVEL (default 200 of 255)
 *   -i  how often the rectangle is read, in milliseconds (default 5)
 *   -T  give up after this many milliseconds (default 30000)
 *   -o  where the program's stdout and stderr go (default /dev/null)
 *   -p  write the program's process id to PIDFILE once it is started
 *   -n  do not watch the screen: keep the program running until the probe gets SIGTERM, SIGINT or SIGHUP (or the
 *       program exits), then end it as below. bench/run uses this to hold the servers it measures.
 *
 * The clock starts just before fork, so the figure covers exec, dynamic linking and everything the program does
 * until the pixels are on the X server. On success it prints the milliseconds on stdout and exits 0. Either way
 * the program and every process it started are ended and reaped before the probe exits: the probe makes itself a
 * subreaper, so helper processes that outlive the program come back to it instead of to init (which, in some
 * containers, never reaps them).
 *
 * The rectangle must be dark when the probe starts; a leftover window from an earlier run would otherwise be
 * measured as an instant paint.
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glib.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

static double now_ms(void) { return g_get_monotonic_time() / 1000.0; }

static void sleep_ms(double ms) { g_usleep((gulong)(ms * 1000)); }

static int channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  int shift = __builtin_ctzl(mask);
  unsigned long max = mask >> shift;
  return (int)(((pixel & mask) >> shift) * 255 / max);
}

/* Number of pixels in the rectangle whose three channels are all at least `level`; -1 when it cannot be read. */
static int bright_pixels(Display* display, Window root, int x, int y, int width, int height, int level) {
  XImage* image = XGetImage(display, root, x, y, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
  if (!image) return -1;
  int count = 0;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      unsigned long pixel = XGetPixel(image, column, row);
      if (channel(pixel, image->red_mask) >= level && channel(pixel, image->green_mask) >= level &&
          channel(pixel, image->blue_mask) >= level) {
        ++count;
      }
    }
  }
  XDestroyImage(image);
  return count;
}

/* Sends `signal_number` to every process whose parent is the probe. As a subreaper the probe inherits whatever its
 * program's processes leave behind, whichever process group or session they moved to (a D-Bus daemon started on
 * demand, say), so this reaches all of them once their own parents are gone. */
static void signal_children(int signal_number) {
  char path[64], line[512];
  pid_t self = getpid();
  DIR* processes = opendir("/proc");
  if (!processes) return;
  struct dirent* entry;
  while ((entry = readdir(processes))) {
    pid_t pid = (pid_t)atoi(entry->d_name);
    if (pid <= 0) continue;
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* stat = fopen(path, "r");
    if (!stat) continue;
    if (fgets(line, sizeof line, stat)) {
      /* "pid (comm) state ppid ...": the command name may hold spaces and parentheses, so parse from the last ')'. */
      char* close = strrchr(line, ')');
      char state;
      int parent;
      if (close && sscanf(close + 1, " %c %d", &state, &parent) == 2 && parent == self) kill(pid, signal_number);
    }
    fclose(stat);
  }
  closedir(processes);
}

/* Ends the program's process group and everything else handed to the probe, and reaps it all. SIGTERM first; what
 * is still there after three seconds gets SIGKILL. */
static void end_everything(pid_t group) {
  if (group > 0) kill(-group, SIGTERM);
  signal_children(SIGTERM);
  double deadline = now_ms() + 3000;
  for (;;) {
    pid_t reaped = waitpid(-1, NULL, WNOHANG);
    if (reaped < 0 && errno == ECHILD) return;
    if (reaped > 0) continue;
    if (now_ms() > deadline) {
      if (group > 0) kill(-group, SIGKILL);
      signal_children(SIGKILL);
    } else {
      /* Processes orphaned since the last pass have been handed to the probe: they get the SIGTERM too. */
      signal_children(SIGTERM);
    }
    sleep_ms(5);
  }
}

static void usage(const char* self) {
  fprintf(stderr, "usage: %s [-n] [-r X,Y,W,H] [-b LEVEL] [-i MS] [-T MS] [-o LOG] [-p PIDFILE] -- PROGRAM [ARG...]\n",
          self);
  exit(2);
}

int main(int argc, char** argv) {
  int x = 40, y = 55, width = 200, height = 65, level = 200;
  double interval = 5, timeout = 30000;
  const char* log_path = "/dev/null";
  const char* pid_path = NULL;
  int watch = 1;
  int option;
  while ((option = getopt(argc, argv, "+r:b:i:T:o:p:n")) != -1) {
    switch (option) {
      case 'n':
        watch = 0;
        break;
      case 'p':
        pid_path = optarg;
        break;
      case 'r':
        if (sscanf(optarg, "%d,%d,%d,%d", &x, &y, &width, &height) != 4 || width <= 0 || height <= 0) usage(argv[0]);
        break;
      case 'b':
        level = atoi(optarg);
        break;
      case 'i':
        interval = atof(optarg);
        break;
      case 'T':
        timeout = atof(optarg);
        break;
      case 'o':
        log_path = optarg;
        break;
      default:
        usage(argv[0]);
    }
  }
  if (optind >= argc) usage(argv[0]);

  Display* display = NULL;
  Window root = None;
  if (watch) {
    display = XOpenDisplay(NULL);
    if (!display) {
      fprintf(stderr, "paint_probe: cannot open display %s\n", getenv("DISPLAY") ? getenv("DISPLAY") : "(unset)");
      return 2;
    }
    root = DefaultRootWindow(display);
    int before = bright_pixels(display, root, x, y, width, height, level);
    if (before != 0) {
      fprintf(stderr, "paint_probe: the watched rectangle is not dark before the start (%d bright pixels)\n",
              before);
      return 3;
    }
  }

  prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct sigaction action = {0};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGHUP, &action, NULL);

  int log = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    perror("paint_probe: log");
    return 2;
  }

  double start = now_ms();
  pid_t child = fork();
  if (child < 0) {
    perror("paint_probe: fork");
    return 2;
  }
  if (child == 0) {
    setpgid(0, 0);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    if (display) close(ConnectionNumber(display));
    execvp(argv[optind], argv + optind);
    _exit(127);
  }
  setpgid(child, child);
  close(log);
  if (pid_path) {
    FILE* pid_file = fopen(pid_path, "w");
    if (pid_file) {
      fprintf(pid_file, "%d\n", (int)child);
      fclose(pid_file);
    }
  }

  int status = 1;
  for (;;) {
    if (stop_requested) {
      if (watch) fprintf(stderr, "paint_probe: interrupted\n");
      status = watch ? 1 : 0;
      break;
    }
    if (!watch) {
      int child_status;
      if (waitpid(child, &child_status, WNOHANG) == child) {
        fprintf(stderr, "paint_probe: %s exited (status %d)\n", argv[optind], child_status);
        break;
      }
      sleep_ms(50);
      continue;
    }
    int bright = bright_pixels(display, root, x, y, width, height, level);
    double elapsed = now_ms() - start;
    if (bright > 0) {
      printf("%.1f\n", elapsed);
      fflush(stdout);
      status = 0;
      break;
    }
    if (bright < 0) {
      fprintf(stderr, "paint_probe: cannot read the screen\n");
      break;
    }
    int child_status;
    if (waitpid(child, &child_status, WNOHANG) == child) {
      fprintf(stderr, "paint_probe: %s exited (status %d) before painting\n", argv[optind], child_status);
      break;
    }
    if (elapsed > timeout) {
      fprintf(stderr, "paint_probe: nothing painted within %.0f ms\n", timeout);
      status = 4;
      break;
    }
    sleep_ms(interval);
  }

  end_everything(child);
  if (display) XCloseDisplay(display);
  return status;
}
