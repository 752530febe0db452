// Node helpers shared by the word splitter and the line files.
#pragma once

#include <cstddef>

#include "zvrt/filestr.h"

namespace zvrt::filestr {

// A node holding a copy of text[0..len) (terminated); null on failure.
stringlist *node_new(const char *text, size_t len);
// Frees a chain of node_new nodes.
void chain_free(stringlist *head);

}  // namespace zvrt::filestr
