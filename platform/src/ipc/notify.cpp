// Events of a channel: subscribing, unsubscribing, sending, and handing a
// received event to its handler.
//
// A channel holds at most one notifier per event name; registering the
// name again replaces handler and data. Subscribing waits until the bus
// has taken the match rule (a short synchronous AddMatch), so an event
// sent by anyone after the register call returned is delivered.
// Unsubscribing takes effect at once: no handler of that event runs
// afterwards, even for an event already received.
#include <errno.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc/channel.h"
#include "ipc/frames.h"
#include "zvrt/log.h"
#include "zvrt/mem.h"

namespace zvrt::ipc {

namespace {

subscription *find(zelipc *ipc, const char *event) {
  for (subscription *s = ipc->subs; s != nullptr; s = s->next)
    if (std::strcmp(s->event, event) == 0) return s;
  return nullptr;
}

// The channel name of the sender of the event being handled on this thread.
thread_local const char *t_sender = nullptr;

// The payload of a message in the other byte order: sd-bus gives no direct
// view of its arrays (sd_bus_message_read_array fails with EOPNOTSUPP even
// for bytes), so they are read one by one. A bus daemon forwards messages
// in its own order; one of another architecture than its clients sends
// them such messages. Returns a block of the runtime allocator (none for
// an empty payload) or -1.
int read_swapped_bytes(sd_bus_message *m, unsigned char **out, size_t *len) {
  *out = nullptr;
  *len = 0;
  if (sd_bus_message_enter_container(m, 'a', "y") <= 0) return -1;
  size_t cap = 0;
  uint8_t b;
  int r;
  while ((r = sd_bus_message_read(m, "y", &b)) > 0) {
    if (*len == cap) {
      cap = cap == 0 ? 256 : cap * 2;
      auto *grown = static_cast<unsigned char *>(slab_drealloc(*out, cap, __FILE__, __LINE__));
      if (grown == nullptr) {
        zv_free(*out);
        *out = nullptr;
        return -1;
      }
      *out = grown;
    }
    (*out)[(*len)++] = b;
  }
  if (r < 0 || sd_bus_message_exit_container(m) < 0) {
    zv_free(*out);
    *out = nullptr;
    return -1;
  }
  return 0;
}

// Reads the next byte array of the message: the payload (a block of the
// runtime allocator in *swapped when it came in the other byte order).
int read_payload(sd_bus_message *m, const void **payload, size_t *len, unsigned char **swapped) {
  *swapped = nullptr;
  int r = sd_bus_message_read_array(m, 'y', payload, len);
  if (r != -EOPNOTSUPP) return r;
  if (read_swapped_bytes(m, swapped, len) < 0) return -EBADMSG;
  *payload = *swapped;
  return 1;
}

// The subscription is still on its channel (a handler may remove it).
bool still_subscribed(zelipc *ipc, const subscription *s, const char *event) {
  if (ipc->doomed) return false;
  for (const subscription *x = ipc->subs; x != nullptr; x = x->next)
    if (x == s) return std::strcmp(x->event, event) == 0;
  return false;
}

// Hands the payloads of a packed batch to the subscription's handler, in
// order, while it stays subscribed; a length that runs past the end stops
// the batch (logged).
void deliver_packed(zelipc *ipc, subscription *s, const char *event, const unsigned char *block, size_t size) {
  size_t at = 0;
  const unsigned char *payload = nullptr;
  size_t len = 0;
  while (still_subscribed(ipc, s, event) && next_frame(block, size, &at, &payload, &len))
    s->handler(ipc, event, len != 0 ? payload : reinterpret_cast<const unsigned char *>(""), len,
               s->wrapped ? static_cast<void *>(&s->pair) : s->data);
  if (at < size && still_subscribed(ipc, s, event))
    errmsg("zelipc: %s: %s: a batch ends in a broken length; its rest is dropped", ipc->name, event);
}

int on_signal(sd_bus_message *m, void *userdata, sd_bus_error *) {
  auto *s = static_cast<subscription *>(userdata);
  zelipc *ipc = s->ipc;
  if (ipc->closing) return 0;
  const char *member = sd_bus_message_get_member(m);
  if (member == nullptr) return 0;
  bool batch = std::strcmp(member, kMemberBatch) == 0;
  bool packed = std::strcmp(member, kMemberPacked) == 0;
  if (!batch && !packed && std::strcmp(member, kMember) != 0) return 0;
  const char *event = nullptr;
  if (sd_bus_message_read(m, "s", &event) < 0) return 0;
  if (std::strcmp(event, s->event) != 0) return 0;
  if (batch && sd_bus_message_enter_container(m, 'a', "ay") <= 0) return 0;
  char *sender = nullptr;
  const char *path = sd_bus_message_get_path(m);
  if (path == nullptr || sd_bus_path_decode(path, kPathPrefix, &sender) <= 0) sender = nullptr;
  const char *outer = t_sender;
  t_sender = sender;
  // The handler may unregister this notifier or destroy the channel: sd-bus
  // keeps the slot alive until we return, the channel outlives the
  // dispatch, and s is used after a call only while it is still subscribed.
  do {
    if (batch && sd_bus_message_at_end(m, false) > 0) break;
    const void *payload = nullptr;
    size_t len = 0;
    unsigned char *swapped = nullptr;
    int r = read_payload(m, &payload, &len, &swapped);
    if (r == -EBADMSG) errmsg("zelipc: %s: %s: payload in the other byte order could not be read", ipc->name, event);
    if (r <= 0) break;
    if (packed)
      deliver_packed(ipc, s, event, static_cast<const unsigned char *>(payload), len);
    else
      s->handler(ipc, event, len != 0 ? payload : "", len, s->wrapped ? static_cast<void *>(&s->pair) : s->data);
    zv_free(swapped);
  } while (batch && still_subscribed(ipc, s, event));
  t_sender = outer;
  std::free(sender);
  return 0;
}

int subscribe(zelipc *ipc, const char *event, zelipc_handler handler, bool wrapped, zelipc_fn callback, void *data,
              const char *caller) {
  if (!usable(ipc, caller)) return -1;
  if (!event_name_ok(event) || handler == nullptr) {
    bugmsg("%s: %s: bad event name or no handler", caller, ipc->name);
    return -1;
  }
  if (subscription *s = find(ipc, event)) {
    s->handler = handler;
    s->wrapped = wrapped;
    s->data = wrapped ? nullptr : data;
    s->pair = wrapped ? zelipc_cbpair{callback, data} : zelipc_cbpair{nullptr, nullptr};
    return 0;
  }
  auto *s = static_cast<subscription *>(zv_calloc(1, sizeof(subscription)));
  char *name = zv_strdup(event);
  if (s == nullptr || name == nullptr) {
    zv_free(s);
    zv_free(name);
    return -1;
  }
  s->ipc = ipc;
  s->event = name;
  s->handler = handler;
  s->wrapped = wrapped;
  if (wrapped)
    s->pair = {callback, data};
  else
    s->data = data;
  std::string match = std::string("type='signal',interface='") + kInterface + "',arg0='" + event + "'";
  int r = sd_bus_add_match(ipc->bus, &s->slot, match.c_str(), on_signal, s);
  if (r < 0) {
    errmsg("%s: %s: subscribing to %s failed: %s", caller, ipc->name, event, std::strerror(-r));
    zv_free(name);
    zv_free(s);
    rearm(ipc);
    return -1;
  }
  subscription **tail = &ipc->subs;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = s;
  rearm(ipc);
  return 0;
}

}  // namespace

}  // namespace zvrt::ipc

using namespace zvrt::ipc;

extern "C" {

ZVRT_API int zelipc_event_register_notifier(zelipc *ipc, const char *event, zelipc_handler handler, void *data) {
  return subscribe(ipc, event, handler, false, nullptr, data, "zelipc_event_register_notifier");
}

ZVRT_API int zelipc_event_register_notifier_with_wrapper(zelipc *ipc, const char *event, zelipc_handler wrapper,
                                                         zelipc_fn callback, void *data) {
  return subscribe(ipc, event, wrapper, true, callback, data, "zelipc_event_register_notifier_with_wrapper");
}

ZVRT_API int zelipc_event_unregister_notifier(zelipc *ipc, const char *event) {
  if (ipc == nullptr || event == nullptr) return -1;
  if (!pthread_equal(ipc->owner, pthread_self())) {
    bugmsg("zelipc_event_unregister_notifier: %s: channel of another thread", ipc->name);
    return -1;
  }
  for (subscription **p = &ipc->subs; *p != nullptr; p = &(*p)->next) {
    subscription *s = *p;
    if (std::strcmp(s->event, event) != 0) continue;
    *p = s->next;
    sd_bus_slot_unref(s->slot);  // the bus is told asynchronously (RemoveMatch)
    zv_free(s->event);
    zv_free(s);
    rearm(ipc);
    return 0;
  }
  return -1;
}

ZVRT_API int zelipc_state_unregister_notifier(zelipc *ipc, const char *state) {
  (void)state;
  (void)ipc;
  return -1;  // channels hold no state notifiers
}

ZVRT_API int zelipc_event_send(zelipc *ipc, const char *event, const void *payload, size_t len) {
  if (!usable(ipc, "zelipc_event_send")) return -1;
  if (!event_name_ok(event) || (payload == nullptr && len != 0) || len > kMaxPayload) {
    bugmsg("zelipc_event_send: %s: bad event name or payload", ipc->name);
    return -1;
  }
  // Behind events still waiting in the outbox, in order.
  if (ipc->out.head != nullptr) return post(ipc, event, 0, ZELIPC_POST_KEEP, payload, len);
  int r = send_message(ipc, kMember, event, payload, len);
  rearm(ipc);
  if (r < 0) {
    errmsg("zelipc_event_send: %s: %s: %s", ipc->name, event, std::strerror(-r));
    return -1;
  }
  return 0;
}

}  // extern "C"

extern "C" ZVRT_API const char *zelipc_event_sender(void) {
  return zvrt::ipc::t_sender;
}
