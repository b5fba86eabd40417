// The endpoint that carried a call. A server-host path that a call stores
// (an asset's key file, a credential's file reference) is opened for an
// export only when this server's own user chose it: through /rpc, never
// through the sync endpoint, whose token a peer holds.
#pragma once

namespace pelorix {

enum class CallEntry { Local, SyncPeer };

}  // namespace pelorix
