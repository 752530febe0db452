// Registration of the debug categories: the platform learns of them once
// per process, whichever thread creates a context first.
#include "reports/debug.h"

#include <zvrt/zvrt.h>

#include <mutex>

namespace {

const char *const category_names[] = {"pcp", "pcptrace", "pcptimer", "pcpfilter", "pcpannounce", "pcperrorcheck"};
constexpr int kCategories = sizeof category_names / sizeof category_names[0];

std::mutex handles_mu;
int handles[kCategories] = {-1, -1, -1, -1, -1, -1};

}  // namespace

void pcpc_debug_register() {
  std::lock_guard<std::mutex> lock(handles_mu);
  for (int i = 0; i < kCategories; ++i)
    if (handles[i] < 0) handles[i] = debug_gethandle(category_names[i]);
}
