// Last error and exceptions: filled in by the foundation work.
namespace QOR {
namespace Base {}
}  // namespace QOR
