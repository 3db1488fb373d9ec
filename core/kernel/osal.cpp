// The diagnostic service's OS wrappers: rename the kernel-layer mutex calls
// and tolerate a null mutex.
#include "osal.h"

extern "C" int osal_lock_mutex(zelt_mutex_t *m) { return m ? zelt_pimutex_lock(m) : 0; }

extern "C" int osal_unlock_mutex(zelt_mutex_t *m) { return m ? zelt_pimutex_unlock(m) : 0; }
