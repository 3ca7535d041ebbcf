// Keeps the test support library non-empty before any helper of its own exists.
namespace qor_test_support_anchor {
int unused_ = 0;
}
