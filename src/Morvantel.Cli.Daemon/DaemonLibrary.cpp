// The daemon library has no sources of its own yet; this keeps the target buildable.
namespace morvantel::daemon {
int DaemonLibraryAnchor() { return 0; }
}  // namespace morvantel::daemon
