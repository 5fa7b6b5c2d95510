// A file system that stops answering one process, and a process (not that one's) holding a file open on it:
// a hard-mounted share whose server is gone, as that process sees it. Run as root:
//
//   fuse_helper FOLDER PID
//
// In a mount namespace of its own it mounts, over FOLDER, a FUSE file system holding two files, "held" and
// "pts/0" (named like a terminal), whose attributes are never cached (every stat asks). A child started in
// FOLDER opens both, keeps them open, prints "holding" and waits until killed. Every request that comes from a thread of the process PID is held back
// for good and printed as "held TID OPCODE"; every other request is answered.
//
// Nothing outlives it: the mount lives only in its namespace, which ends with it and its child (killed when
// it dies), and its end closes /dev/fuse, which fails every request still held back.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fuse.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t kHeldNode = 2;
constexpr std::uint64_t kFolderNode = 3;
constexpr std::uint64_t kTerminalLikeNode = 4;
constexpr char kContent[] = "hello\n";

void Say(const std::string& text) {
  [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, text.data(), text.size());
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuse_helper: %s: %s\n", what, std::strerror(errno));
  std::_Exit(90);
}

bool ThreadOf(pid_t process, std::uint32_t thread) {
  const std::string path = "/proc/" + std::to_string(process) + "/task/" + std::to_string(thread);
  return ::access(path.c_str(), F_OK) == 0;
}

void Reply(int device, std::uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0) {
  fuse_out_header header{};
  header.unique = unique;
  header.error = -error;
  header.len = static_cast<std::uint32_t>(sizeof header + (error == 0 ? size : 0));
  iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), error == 0 ? size : 0}};
  [[maybe_unused]] const auto written = ::writev(device, parts, error == 0 && size > 0 ? 2 : 1);
}

fuse_attr AttributesOf(std::uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.nlink = 1;
  if (node == FUSE_ROOT_ID || node == kFolderNode) {
    attr.mode = S_IFDIR | 0755;
    attr.nlink = 2;
  } else {
    attr.mode = S_IFREG | 0644;
    attr.size = sizeof kContent - 1;
  }
  attr.blksize = 4096;
  return attr;
}

template <class T>
void ReplyWith(int device, std::uint64_t unique, const T& body) {
  Reply(device, unique, 0, &body, sizeof body);
}

void Serve(int device, pid_t stalled) {
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 1024 * 1024);
  for (;;) {
    const ssize_t n = ::read(device, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      if (errno == ENODEV) return;
      Fail("read /dev/fuse");
    }
    if (static_cast<std::size_t>(n) < sizeof(fuse_in_header)) continue;
    const auto* in = reinterpret_cast<const fuse_in_header*>(buffer.data());
    const char* body = buffer.data() + sizeof(fuse_in_header);
    if (in->opcode == FUSE_FORGET || in->opcode == FUSE_BATCH_FORGET || in->opcode == FUSE_INTERRUPT)
      continue;
    if (stalled > 0 && in->pid != 0 && ThreadOf(stalled, in->pid)) {
      Say("held " + std::to_string(in->pid) + " " + std::to_string(in->opcode) + "\n");
      continue;
    }
    switch (in->opcode) {
      case FUSE_INIT: {
        const auto* init = reinterpret_cast<const fuse_init_in*>(body);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = init->minor < FUSE_KERNEL_MINOR_VERSION ? init->minor : FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = init->max_readahead;
        out.max_write = 4096;
        out.max_background = 4;
        out.congestion_threshold = 3;
        ReplyWith(device, in->unique, out);
        break;
      }
      case FUSE_LOOKUP: {
        std::uint64_t found = 0;
        if (in->nodeid == FUSE_ROOT_ID && std::strcmp(body, "held") == 0) found = kHeldNode;
        if (in->nodeid == FUSE_ROOT_ID && std::strcmp(body, "pts") == 0) found = kFolderNode;
        if (in->nodeid == kFolderNode && std::strcmp(body, "0") == 0) found = kTerminalLikeNode;
        if (found == 0) {
          Reply(device, in->unique, ENOENT);
          break;
        }
        fuse_entry_out out{};
        out.nodeid = found;
        out.generation = 1;
        out.entry_valid = 3600;
        // attr_valid 0: every stat of the file asks.
        out.attr = AttributesOf(found);
        ReplyWith(device, in->unique, out);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr = AttributesOf(in->nodeid);
        ReplyWith(device, in->unique, out);
        break;
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        fuse_open_out out{};
        out.fh = 1;
        ReplyWith(device, in->unique, out);
        break;
      }
      case FUSE_READ: {
        const auto* read = reinterpret_cast<const fuse_read_in*>(body);
        const std::size_t size = sizeof kContent - 1;
        const std::size_t from = read->offset < size ? static_cast<std::size_t>(read->offset) : size;
        const std::size_t count = std::min<std::size_t>(read->size, size - from);
        Reply(device, in->unique, 0, kContent + from, count);
        break;
      }
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = 4096;
        out.st.namelen = 255;
        ReplyWith(device, in->unique, out);
        break;
      }
      case FUSE_FLUSH:
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
      case FUSE_ACCESS:
      case FUSE_DESTROY:
        Reply(device, in->unique, 0);
        break;
      default:
        Reply(device, in->unique, ENOSYS);
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string folder = argv[1];
  const pid_t stalled = static_cast<pid_t>(std::atoi(argv[2]));
  // Whoever started it going ends it, and with it the file system.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::unshare(CLONE_NEWNS) != 0) Fail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("mount --make-rprivate /");
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) Fail("open /dev/fuse");
  const std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0";
  if (::mount("morvantel-test", folder.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    Fail("mount fuse");

  const pid_t holder = ::fork();
  if (holder < 0) Fail("fork");
  if (holder == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(device);
    if (::chdir(folder.c_str()) != 0) Fail("chdir");
    if (::open("held", O_RDONLY) < 0 || ::open("pts/0", O_RDONLY) < 0) Fail("open");
    Say("holding\n");
    for (;;) ::pause();
  }
  Serve(device, stalled);
  return 0;
}
