// Chains of texts and the word splitter.
//
// Every node is one block from the runtime's allocator with its text right
// behind it, so a chain costs one allocation per text and freeing a node
// frees its text.
#include <cstring>

#include "filestr/stringlist_internal.h"
#include "zvrt/filestr.h"
#include "zvrt/mem.h"

namespace zvrt::filestr {

stringlist *node_new(const char *text, size_t len) {
  auto *n = static_cast<stringlist *>(zv_malloc(sizeof(stringlist) + len + 1));
  if (n == nullptr) return nullptr;
  n->next = nullptr;
  n->text = reinterpret_cast<char *>(n + 1);
  if (len != 0) std::memcpy(n->text, text, len);
  n->text[len] = 0;
  return n;
}

void chain_free(stringlist *head) {
  while (head != nullptr) {
    stringlist *next = head->next;
    zv_free(head);
    head = next;
  }
}

}  // namespace zvrt::filestr

extern "C" {

ZVRT_API stringlist *stringlist_split(const char *text, const char *seps) {
  if (text == nullptr) return nullptr;
  if (seps == nullptr) seps = "";
  stringlist *head = nullptr;
  stringlist **tail = &head;
  const char *p = text;
  for (;;) {
    p += std::strspn(p, seps);
    if (*p == 0) break;
    size_t len = std::strcspn(p, seps);
    stringlist *n = zvrt::filestr::node_new(p, len);
    if (n == nullptr) {
      zvrt::filestr::chain_free(head);
      return nullptr;
    }
    *tail = n;
    tail = &n->next;
    p += len;
  }
  return head;
}

ZVRT_API void stringlist_free(stringlist **slot) {
  if (slot == nullptr) return;
  zvrt::filestr::chain_free(*slot);
  *slot = nullptr;
}

}  // extern "C"
