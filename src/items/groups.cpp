// Named groups of items and change sets: a caller declares the wanted
// contents of a group afresh; the commit deletes what is no longer wanted
// and activates what is new, optionally only once the deleted mappings
// are gone.
#include "items/groups.h"

#include <cstring>

#include "items/item.h"
#include "zorivazed/pcp.h"

namespace {

enum : uint32_t { MARK_NONE = 0, MARK_WANTED = 1 };
// The wait timer gives up waiting on its tenth firing.
constexpr uint32_t kMaxWaitTries = 9;

struct mark_count {
  unsigned unmarked = 0;
  unsigned marked = 0;
  unsigned wait_delete = 0;
};

// Runs fn over the items of group in the IPv4, then the IPv6 context.
void walk_group(pcpc_group *group, pcpc_walker fn, void *arg) {
  pcpc_walk_items_of_group(libpcp_get_ctx_for_family(AF_INET), group, fn, arg);
  pcpc_walk_items_of_group(libpcp_get_ctx_for_family(AF_INET6), group, fn, arg);
}

int count_step(pcpitem *item, void *arg) {
  auto *c = static_cast<mark_count *>(arg);
  if (item->mark == MARK_NONE)
    ++c->unmarked;
  else if (item->mark == MARK_WANTED)
    ++c->marked;
  else
    ++c->wait_delete;
  return 0;
}

mark_count count_marks(pcpc_group *group) {
  mark_count c;
  walk_group(group, count_step, &c);
  return c;
}

int unmark_step(pcpitem *item, void *) {
  item->mark = MARK_NONE;
  return 0;
}

int delete_unmarked_step(pcpitem *item, void *) {
  if (item->mark == MARK_NONE) pcpc_item_delete(item);
  return 0;
}

// Any mark other than 0 and 1 counts as wait-delete.
constexpr uint32_t kWaitDelete = 2;

bool has_mark(const pcpitem *item, uint32_t mark) {
  return mark == MARK_WANTED ? item->mark == MARK_WANTED : item->mark != MARK_NONE && item->mark != MARK_WANTED;
}

// Activates the items of the mark (1, or wait-delete) that hold no mapping.
int activate_step(pcpitem *item, void *arg) {
  uint32_t mark = *static_cast<const uint32_t *>(arg);
  if (has_mark(item, mark) && (item->state == PCPC_STATE_ALLOCATED || item->state == PCPC_STATE_DEACTIVATING))
    pcpc_item_activate(item);
  return 0;
}

void activate_marked(pcpc_group *group, uint32_t mark) {
  walk_group(group, activate_step, &mark);
}

}  // namespace

uint32_t pcpc_group_hash(const char *name) {
  uint32_t h = 0;
  for (size_t i = 0; i < PCPC_GROUP_NAME_MAX && name[i] != '\0'; ++i) {
    int8_t c = static_cast<int8_t>(name[i]);
    h = ((h << 7) | (h >> 25)) + static_cast<uint32_t>(static_cast<int32_t>(c));
  }
  return h;
}

pcpc_group *pcpc_group_find_or_add(pcpc_group **buckets, const char *name) {
  pcpc_group **slot = &buckets[pcpc_group_hash(name) & (LIBPCP_GROUP_BUCKETS - 1)];
  for (; *slot != nullptr; slot = &(*slot)->next)
    if (std::strncmp((*slot)->name, name, PCPC_GROUP_NAME_MAX) == 0) return *slot;
  auto *group = static_cast<pcpc_group *>(zv_calloc(1, sizeof(pcpc_group)));
  if (group == nullptr) {
    syserror("pcpc_get_group(%s): malloc failed", name);
    return nullptr;
  }
  std::strncpy(group->name, name, PCPC_GROUP_NAME_MAX);
  group->name[PCPC_GROUP_NAME_MAX] = '\0';
  *slot = group;
  return group;
}

const char *pcpc_grpname(const pcpc_group *group) {
  return group->name;
}

void pcpc_item_set_group(pcpitem *item, pcpc_group *group) {
  item->group = group;
}

void pcpc_group_release(pcpc_group *group) {
  ctimer_free_internal(&group->timer, 2);
  zv_free(group);
}

int pcpc_begin_change(pcpc_group *group) {
  walk_group(group, unmark_step, nullptr);
  return 0;
}

void pcpc_item_mark(pcpitem *item) {
  item->mark = MARK_WANTED;
}

void pcpc_item_mark_wait_delete(pcpitem *item) {
  item->mark = kWaitDelete;
}

void pcpc_commit_change(pcpc_group *group) {
  mark_count c = count_marks(group);
  if (c.unmarked != 0) walk_group(group, delete_unmarked_step, nullptr);
  if (c.marked != 0) activate_marked(group, MARK_WANTED);
  if (c.wait_delete == 0) return;
  // The group of none has no record to hold a timer: its wait-delete items
  // go at once.
  if (c.unmarked != 0 && group != nullptr) {
    group->tries = 0;
    if (ctimer_setup_internal(nullptr, &group->timer, 2, 0, 1, 1, pcpc_group_wait_handler, group, 0, 0) >= 0) return;
  }
  activate_marked(group, kWaitDelete);
}

void pcpc_group_wait_handler(ctimer *, void *arg) {
  auto *group = static_cast<pcpc_group *>(arg);
  ++group->tries;
  if (group->tries <= kMaxWaitTries && count_marks(group).unmarked != 0 &&
      ctimer_restart_internal(&group->timer, 2) == 0)
    return;
  activate_marked(group, kWaitDelete);
}
