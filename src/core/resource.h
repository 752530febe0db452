// Resource failures (memory, descriptors) the library met on the calling
// thread, counted so that an operation several calls up can tell "could
// not, try again later" from "should not" (a context that cannot be made
// for lack of memory from one whose server the system refuses).
#pragma once

// Counts one failure to get memory, a descriptor or a socket.
void pcpc_note_resource_failure();
// Counts one when err (an errno value) says that resources ran out.
void pcpc_note_resource_errno(int err);
// The failures counted on the calling thread so far.
unsigned long pcpc_resource_failures();
