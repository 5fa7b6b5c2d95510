// The core library has no sources of its own yet; this keeps the target buildable.
namespace morvantel::core {
int CoreLibraryAnchor() { return 0; }
}  // namespace morvantel::core
