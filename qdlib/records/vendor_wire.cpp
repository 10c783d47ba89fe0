/*
 * Gives the host's replaceable channel keys their single definition and starting values.
 */
#include "qdlib/records/vendor_wire.h"

VC_CHANNEL_KEYS gVcChannelKeys = {VC_SCRAMBLE_MARKER, VC_DESCRAMBLE_TABLE, VC_RETRY_TABLE_KEY};
