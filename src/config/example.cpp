#include "config/example.h"

namespace korvo {

// Written byte for byte by init-config: ASCII, LF line ends, a final LF. The
// first line's promise ("these are the defaults") holds for most keys; the
// [da] values are examples for a device manager whose device reads are slow.
// Client certificates are not trusted automatically: an administrator moves
// them into the PKI's trusted store.
const std::string_view kExampleConfig = R"korvo(# korvo configuration. Every key is optional; these are the defaults.
log_level = "info"                       # tracing filter; KORVO_LOG overrides it

[log]                                    # console logging is always on; this adds a file
dir = "logs"                             # "" = console only; relative to this file
rotation = "daily"                       # "daily", "hourly", or "never"
keep = 365                               # daily files to keep: 365 = one year, 30 = one month, 0 = keep all
eventlog = false                         # also write important events to the Windows Event Log (source "korvo")
eventlog_level = "korvo=info,warn"       # what reaches the Event Log (keeps OPC UA library chatter out)
requests = false                         # log every UA request the DA worker handles, with timings (to find where time goes)
timing = false                           # log every DA call with its duration, and a timing summary of every poll

[da]
# -- Which OPC DA server --------------------------------------------------
# run `korvo list` to see what is installed. On a DeltaV system:
#   "OPC.DeltaV.1"    the DeltaV OPC server: module parameters, runtime data
#   "AMS.OPCServer.1" the AMS Device Manager OPC server: HART/FF device parameters
prog_id = "AMS.OPCServer.1"
# clsid = "{4C853380-83C4-11D2-9C40-006097BD9545}"   # use instead of prog_id (this one is AMS)
# host  = "plc-server-01"                # DCOM to another machine; omit for local
client_name = "korvo"                    # name korvo reports to the DA server

# -- How fast the DA server is polled -------------------------------------
# korvo polls the DA server only at these rates (ms), and never faster than
# the first one (the floor). When a UA client subscribes to a tag, its
# requested sampling interval is rounded UP to the nearest rate here, and the
# tag is polled at that rate. This is what bounds the load on the DA server,
# no matter how fast UA clients ask to poll. Slow rates like these suit AMS
# device parameters, which are fetched from the field device; for DeltaV
# runtime data use something like [1000, 5000, 60000].
sampling_rates_ms = [60000, 120000, 600000]
deadband_percent  = 0.1                  # percent deadband requested of the DA groups

# -- Timestamps shown to UA clients ---------------------------------------
# Each value korvo serves carries two UA timestamps:
#   ServerTimestamp  - always the moment korvo read/served the value.
#   SourceTimestamp  - chosen by `source_timestamp` below.
# Note: korvo may PRESENT a value to UA more often than the DA value actually
# changes (on every poll, and on cached reads). That is expected and fine; the
# setting below only decides whether those repeats carry a fresh timestamp.
#
#   source_timestamp = "da"    use the DA server's own timestamp. DeltaV only
#                              advances it when the value CHANGES, so a steady
#                              value keeps an ever-older timestamp and some
#                              clients then flag it bad.
#   source_timestamp = "poll"  use the time korvo read the value. It advances
#                              on EVERY poll, even when the value did not change,
#                              so the data never looks stale. (korvo still never
#                              polls the DA server faster than the rates above.)
source_timestamp = "da"

# -- How subscribed tags are read, and limp mode --------------------------
# A subscribed tag sits active in a DA group and korvo polls the server's
# CACHE for it (normal mode; what classic DA expects). Some servers never fill
# the cache for some items: the value stays empty / "waiting for initial data"
# although a direct read works (DeltaV does this for HART device parameters).
#   read_mode = "auto"    normal mode, with LIMP MODE per tag: after
#                         `limp_after_s` seconds without a cache value the tag
#                         is read from the DEVICE instead, and every
#                         `limp_retry_s` the cache is probed alongside the
#                         device read; the tag returns to normal mode only when
#                         the probe delivers a real value. A whole group enters
#                         limp mode when its cache read itself fails. Subscribers
#                         never see the probes.
#   read_mode = "cache"   normal mode only, never limp.
#   read_mode = "device"  device reads only: sequential reads at the poll rate,
#                         no reliance on the server's update mechanism (set
#                         read_chunk = 1 to read strictly one tag per call).
read_mode    = "auto"
limp_after_s = 10
limp_retry_s = 300                       # 0 = stay in limp mode once entered

# -- Caching --------------------------------------------------------------
browse_cache_s     = 1800                # re-browse a branch at most this often (s)
read_cache_ms      = 60000               # reuse a one-off (unsubscribed) read this long; omit for the floor rate
deactivate_grace_s = 60                  # keep polling a tag this long after its last subscriber leaves (s)
ondemand_idle_s    = 600                 # forget a never-subscribed tag after this idle time (s)

# -- Browsing -------------------------------------------------------------
browse_root    = ""                      # branch to start from; "" = the whole address space
leaf_filter    = ""                      # server-specific wildcard for item names; "" = all
flat_separator = "/"                     # for FLAT servers, rebuild folders by splitting item ids on this

# -- Writes ---------------------------------------------------------------
allow_writes     = false                 # UA writes are refused unless this is true
write_timeout_ms = 5000                  # how long a UA write waits for the DA server (ms)

# -- Timeouts -------------------------------------------------------------
# A UA read, browse or subscribe request that the DA server has not answered
# within this time returns BadTimeout to the client (the DA call itself keeps
# running in the background; korvo cannot abort a COM call). Device reads of
# HART parameters through AMS can take seconds each, and one DA call is one
# read_chunk of items, so keep read_chunk small on such a server (below).
read_timeout_ms  = 60000

# -- Connection / tuning --------------------------------------------------
reconnect_s = 5                          # seconds between reconnect attempts if the DA server drops
add_chunk   = 500                        # items per AddItems call
# Items per Read call. One call cannot be interrupted, and other requests wait
# for it: on a server whose device reads are slow (AMS HART parameters) keep
# this small so reads from other clients are served in between; on a DeltaV
# runtime server 1000 is fine.
read_chunk  = 10
# When the values of one poll go out to UA subscribers:
#   delivery = "chunk"  after every Read call (every read_chunk items), so a
#                       slow band delivers its first values after one chunk
#                       instead of after the last one.
#   delivery = "poll"   when the whole band has been read, all values together.
delivery    = "chunk"

[ua]
application_name = "korvo"                 # ApplicationName and BuildInfo.ProductName
# application_uri = "urn:MYPC:korvo"       # server identity; must match its certificate
product_uri = "https://tessaly.example/korvo"   # ProductUri (the product page)
manufacturer = "Tessaly, LLC"  # BuildInfo.ManufacturerName shown by UA clients
# host = "MYPC"                          # name clients use; defaults to computer name
bind = "0.0.0.0"
port = 4949
endpoint_path = "/korvo"                 # -> opc.tcp://host:4949/korvo ("/" = no path segment)
max_message_size = 16777216              # 16 MB ceiling for big browse/read responses
max_chunk_count = 256                    # with ~64 KB chunks, bounds real message size
max_array_length = 65535                 # max elements in an array tag
max_string_length = 65535                # max characters in a string / node id
# Service limits for big clients; leave out to keep the OPC UA library's defaults.
# max_nodes_per_read = 10000             # nodes in one Read request
# max_nodes_per_browse = 10000           # nodes in one Browse request
# max_monitored_items_per_call = 10000   # items in one CreateMonitoredItems
# max_monitored_items_per_sub = 100000   # items per subscription
# max_subscriptions_per_session = 1000
# max_notifications_per_publish = 100000
# max_pending_publish_requests = 400     # queued Publish requests per session (4 per subscription)
security = ["none", "basic256sha256-sign-encrypt"]
anonymous = true
# users = [{ user = "scada", pass = "marlin" }]   # username/password accounts (change the password)
trust_client_certs = false
pki_dir = "pki"
# root_name = "AMS"                      # folder under Objects; defaults to prog_id
# namespace_uri = "urn:MYPC:korvo:AMS.OPCServer.1"
diagnostics = true
aliases_csv = "korvo-aliases.csv"       # short aliases for deep items (CSV: alias,item_id[,folder]); relative to this file
aliases_folder = "Aliases"              # browse name of the folder that holds them
)korvo";

}  // namespace korvo
