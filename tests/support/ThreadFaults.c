/* Preloaded into a decoder by a test: the faults a loaded machine deals a process's threads, on the test's
   cue.

   A thread that gets SIGUSR2 is kept from running for SONMARIX_TEST_HOLD_SECONDS (30 s unless set), as a
   thread of low priority is on a machine whose every core is busy.

   While the file SONMARIX_TEST_THREAD_FAULTS names exists, the calls of pthread_create made from a thread
   named SONMARIX_TEST_THREAD_FAULTS_FROM (from any thread when that is not set; only the calls that
   SONMARIX_TEST_THREAD_FAULT_CALLS lists, counted from 1 among those, when it is set) meet the fault that
   SONMARIX_TEST_THREAD_FAULT names: "refuse" (the default) fails them with EAGAIN, as at the system's
   limit of threads; "slow" starts the thread, which begins to run only SONMARIX_TEST_SLOW_START_MS later
   (1500 ms unless set), as a new thread does on a machine whose cores are all taken. Each fault dealt adds
   a line to that file's name + ".dealt", so that a test knows it was.

   While the file SONMARIX_TEST_HELD_PORT_REGISTRATION names exists, a call of JACK's jack_port_register
   (the sound library registers a card's ports when it opens the card) waits for the file to go before it
   goes on into JACK's library, as a call does that a loaded machine keeps from a CPU; the file's name +
   ".held" is made when the wait begins. When the process's end runs the finalisers of its libraries (this
   one's among them) while such a call has not come back, the file's name + ".teardown" is made, and the call
   goes on into JACK's library then, as a late call does, waited for a second at most.

   While the file SONMARIX_TEST_HELD_FLUSH names exists, a call of fsync on a file whose name ends in ".NEW"
   (a save writing its new version aside) waits for the file to go, as on a disk slow to flush; the file's
   name + ".held" is made when the wait begins; SONMARIX_TEST_HELD_FOLDER_FLUSH holds the flush of a folder (a
   save's last step, after its rename) the same way, and SONMARIX_TEST_HELD_RENAME a rename of a file whose
   name ends in ".NEW" (a save putting its new version into place). While the file
   SONMARIX_TEST_FAILED_FOLDER_FLUSH names exists, a call of fsync on a folder fails with EIO, as on a disk
   that cannot write its folders.

   While the file SONMARIX_TEST_JACK_SOCKET_CLASH names exists, a bind of a socket under /dev/shm/jack_ (the
   socket a JACK client hears from its server on, named after the client) fails with EADDRINUSE, as when
   another program's open of a client of that name bound it a moment before; each is marked in that file's
   name + ".dealt". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static unsigned holdSeconds = 30;

static void holdThread(int signal) {
    (void)signal;
    const int savedErrno = errno;
    struct timespec left = {(time_t)holdSeconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = savedErrno;
}

__attribute__((constructor)) static void installHold(void) {
    const char* seconds = getenv("SONMARIX_TEST_HOLD_SECONDS");
    if (seconds != NULL && atoi(seconds) > 0) {
        holdSeconds = (unsigned)atoi(seconds);
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = &holdThread;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &action, NULL);
}

/* Marks a fault dealt or a hold begun: a line in the file named trigger + suffix. */
static void mark(const char* trigger, const char* suffix) {
    char record[4096];
    const size_t length = strlen(trigger);
    const size_t more = strlen(suffix);
    if (length + more + 1 > sizeof record) {
        return;
    }
    memcpy(record, trigger, length);
    memcpy(record + length, suffix, more + 1);
    const int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, suffix + 1, more - 1);
        (void)!write(fd, "\n", 1);
        close(fd);
    }
}

static int faulted(void) {
    const char* trigger = getenv("SONMARIX_TEST_THREAD_FAULTS");
    if (trigger == NULL || access(trigger, F_OK) != 0) {
        return 0;
    }
    const char* from = getenv("SONMARIX_TEST_THREAD_FAULTS_FROM");
    if (from != NULL && from[0] != '\0') {
        char name[16] = {0};
        if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || strcmp(name, from) != 0) {
            return 0;
        }
    }
    /* Only the calls the list names (counted from 1 among those made from that thread), when there is one. */
    static int calls = 0;
    ++calls;
    const char* chosen = getenv("SONMARIX_TEST_THREAD_FAULT_CALLS");
    if (chosen != NULL && chosen[0] != '\0') {
        int listed = 0;
        for (const char* at = chosen; *at != '\0';) {
            char* end = NULL;
            const long n = strtol(at, &end, 10);
            if (end == at) {
                break;
            }
            listed = listed || n == calls;
            at = *end == ',' ? end + 1 : end;
        }
        if (!listed) {
            return 0;
        }
    }
    mark(trigger, ".dealt");
    return 1;
}

struct SlowStart {
    void* (*routine)(void*);
    void* argument;
};

static void* startLate(void* argument) {
    struct SlowStart start = *(struct SlowStart*)argument;
    free(argument);
    const char* delay = getenv("SONMARIX_TEST_SLOW_START_MS");
    const long ms = delay != NULL && atol(delay) > 0 ? atol(delay) : 1500;
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return start.routine(start.argument);
}

typedef int (*CreateFunction)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
    static CreateFunction real = NULL;
    if (real == NULL) {
        real = (CreateFunction)dlsym(RTLD_NEXT, "pthread_create");
        if (real == NULL) {
            return EAGAIN;
        }
    }
    if (faulted()) {
        const char* fault = getenv("SONMARIX_TEST_THREAD_FAULT");
        if (fault == NULL || strcmp(fault, "slow") != 0) {
            return EAGAIN;
        }
        struct SlowStart* start = malloc(sizeof *start);
        if (start == NULL) {
            return EAGAIN;
        }
        start->routine = routine;
        start->argument = argument;
        const int result = real(thread, attributes, &startLate, start);
        if (result != 0) {
            free(start);
        }
        return result;
    }
    return real(thread, attributes, routine, argument);
}

/* Port registrations in their hold or in JACK's library after it; set once the process's end has come. */
static atomic_int heldCalls = 0;
static atomic_int endReached = 0;

typedef void* (*PortRegisterFunction)(void*, const char*, const char*, unsigned long, unsigned long);

void* jack_port_register(void* client, const char* name, const char* type, unsigned long flags,
                         unsigned long bufferSize) {
    static PortRegisterFunction real = NULL;
    if (real == NULL) {
        real = (PortRegisterFunction)dlsym(RTLD_NEXT, "jack_port_register");
        if (real == NULL) {
            return NULL;
        }
    }
    const char* trigger = getenv("SONMARIX_TEST_HELD_PORT_REGISTRATION");
    if (trigger == NULL || access(trigger, F_OK) != 0) {
        return real(client, name, type, flags, bufferSize);
    }
    atomic_fetch_add(&heldCalls, 1);
    mark(trigger, ".held");
    while (access(trigger, F_OK) == 0 && !atomic_load(&endReached)) {
        struct timespec step = {0, 20 * 1000000L};
        nanosleep(&step, NULL);
    }
    void* const port = real(client, name, type, flags, bufferSize);
    atomic_fetch_sub(&heldCalls, 1);
    return port;
}

__attribute__((destructor)) static void noteTeardownBesideAHeldCall(void) {
    const char* trigger = getenv("SONMARIX_TEST_HELD_PORT_REGISTRATION");
    if (trigger == NULL || atomic_load(&heldCalls) == 0) {
        return;
    }
    mark(trigger, ".teardown");
    atomic_store(&endReached, 1);
    for (int waited = 0; waited < 100 && atomic_load(&heldCalls) != 0; ++waited) {
        struct timespec step = {0, 10 * 1000000L};
        nanosleep(&step, NULL);
    }
}

typedef int (*FsyncFunction)(int);

/* A disk slow to flush: the call waits while the cue is there, marked as held. */
static void waitWhileThere(const char* cue) {
    mark(cue, ".held");
    while (access(cue, F_OK) == 0) {
        struct timespec step = {0, 10 * 1000000L};
        nanosleep(&step, NULL);
    }
}

int fsync(int fd) {
    static FsyncFunction real = NULL;
    if (real == NULL) {
        real = (FsyncFunction)dlsym(RTLD_NEXT, "fsync");
        if (real == NULL) {
            errno = ENOSYS;
            return -1;
        }
    }
    const char* failing = getenv("SONMARIX_TEST_FAILED_FOLDER_FLUSH");
    struct stat st;
    const int folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (failing != NULL && access(failing, F_OK) == 0 && folder) {
        mark(failing, ".failed");
        errno = EIO;
        return -1;
    }
    const char* heldFolder = getenv("SONMARIX_TEST_HELD_FOLDER_FLUSH");
    if (heldFolder != NULL && access(heldFolder, F_OK) == 0 && folder) {
        waitWhileThere(heldFolder);
    }
    const char* trigger = getenv("SONMARIX_TEST_HELD_FLUSH");
    if (trigger != NULL && access(trigger, F_OK) == 0) {
        char link[64];
        char name[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, name, sizeof name - 1);
        static const char kAside[] = ".NEW";
        const size_t asideLength = sizeof kAside - 1;
        if (length > (ssize_t)asideLength && memcmp(name + length - asideLength, kAside, asideLength) == 0) {
            waitWhileThere(trigger);
        }
    }
    return real(fd);
}

typedef int (*RenameFunction)(const char*, const char*);

/* A disk slow to take a rename: the new version's rename waits while the cue is there, marked as held. */
int rename(const char* from, const char* to) {
    static RenameFunction real = NULL;
    if (real == NULL) {
        real = (RenameFunction)dlsym(RTLD_NEXT, "rename");
        if (real == NULL) {
            errno = ENOSYS;
            return -1;
        }
    }
    const char* trigger = getenv("SONMARIX_TEST_HELD_RENAME");
    static const char kAside[] = ".NEW";
    const size_t length = strlen(from);
    if (trigger != NULL && access(trigger, F_OK) == 0 && length > sizeof kAside - 1 &&
        memcmp(from + length - (sizeof kAside - 1), kAside, sizeof kAside - 1) == 0) {
        waitWhileThere(trigger);
    }
    return real(from, to);
}

typedef int (*BindFunction)(int, const struct sockaddr*, socklen_t);

/* A JACK client's socket taken by another open of its name. */
int bind(int fd, const struct sockaddr* address, socklen_t length) {
    static BindFunction real = NULL;
    if (real == NULL) {
        real = (BindFunction)dlsym(RTLD_NEXT, "bind");
        if (real == NULL) {
            errno = ENOSYS;
            return -1;
        }
    }
    const char* trigger = getenv("SONMARIX_TEST_JACK_SOCKET_CLASH");
    static const char kJackSockets[] = "/dev/shm/jack_";
    if (trigger != NULL && address != NULL && address->sa_family == AF_UNIX &&
        length > (socklen_t)offsetof(struct sockaddr_un, sun_path) &&
        strncmp(((const struct sockaddr_un*)address)->sun_path, kJackSockets, sizeof kJackSockets - 1) == 0 &&
        access(trigger, F_OK) == 0) {
        mark(trigger, ".dealt");
        errno = EADDRINUSE;
        return -1;
    }
    return real(fd, address, length);
}
