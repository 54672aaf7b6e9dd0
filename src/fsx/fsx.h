// The file toolkit: atomic writes, capped reads, pinned folders and guarded removal,
// plain and verified copies, listings and walks, hashes. Each concern has a header of its own.
#pragma once

#include "fsx/atomic_write.h"
#include "fsx/capped_read.h"
#include "fsx/file_copy.h"
#include "fsx/file_hash.h"
#include "fsx/file_times.h"
#include "fsx/listing.h"
#include "fsx/paths.h"
#include "fsx/pinned_folder.h"
#include "fsx/verified_copy.h"
#include "fsx/working_names.h"
