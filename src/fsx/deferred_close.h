// Descriptors closed on a helper thread. The last close of a file whose name is gone
// frees its blocks, and on a disk mounted with online discard that close waits for the
// disk: a change that removes what it set aside need not wait with it.
#pragma once

namespace velkaro::fsx {

// Takes over the descriptor and closes it soon on the helper thread (started on first
// use); the caller never uses it again.
void close_later(int fd);

// Returns once every descriptor handed to close_later before the call is closed.
void wait_for_closes();

}  // namespace velkaro::fsx
