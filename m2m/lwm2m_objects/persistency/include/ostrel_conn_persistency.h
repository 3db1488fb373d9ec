/*
 * The connection persistence of the LWM2M agents: for each agent task the
 * state that lets a client survive a reset without registering, shaking
 * hands or being observed again, kept as text files under
 * "lwm2m/<carrier code>/config/":
 *
 *   feature 0 SRV       "srv_cfg"       registration state and DTLS session per server
 *   feature 1 OBS       "obs_cfg"       observations and the last values notified
 *   feature 2 ATTR      "attr_cfg"      notification attributes written by servers
 *   feature 3 OBSQUEUE  "obsQueue_cfg"  notifications captured while they could not go
 *   feature 4 COAP      "coap_cfg"      CoAP transmission parameters per network bearer
 *
 * File format (one for all features): lines end with CR LF (a lone LF
 * reads the same); a line whose first non-blank character is ";" is a
 * comment; "[NAME]" in the first column opens the first section of the
 * feature whose name begins with NAME; a data line is the key fields joined
 * by "_", "=", and the value fields joined by ",". Numbers are decimal,
 * byte strings upper-case hexadecimal behind a field that gives their
 * byte count. A line that does not decode is dropped and counted; the
 * next update rewrites the file without it.
 *
 * Every update reads the whole file into a list (one element per key),
 * merges the caller's record with its mode (0 set, 1 remove) and writes
 * the whole file again: into "<file>.new" in chunks of at most 5,120
 * bytes, then renamed over the file, so a power cut during a rewrite leaves
 * the old file or the new one, never a truncated one. A rewrite that
 * fails part way (a write, a section that cannot be encoded) removes the
 * file, so the next start behaves as after a deletion.
 *
 * The DTLS master secret of "srv_cfg" is never written in the clear: it is
 * sealed with the agent's credential cipher (session-secret key, a fresh
 * nonce for every write) and written as the hexadecimal text of the sealed
 * bytes; neither the secret nor its text is traced. A value that does not
 * open is read as 96 hexadecimal characters (a file written without the
 * seal) and sealed at the next rewrite.
 *
 * Results: 0, -1 failure, -2 bad argument, -3 feature unavailable for the
 * task (never logged), -101 nothing to write for a section, -102 no memory.
 *
 * Ownership: the lists that load hands out are the caller's; it empties
 * them with ostrel_conn_persistency_reset_cfg_info. Records handed to
 * update stay the caller's; what a record the caller filled owns is freed
 * with ostrel_conn_persistency_reset_info.
 *
 * Threads: no lock of its own. Each call runs on its caller's task; one
 * agent task's files are written only from that task.
 */
#ifndef OSTREL_CONN_PERSISTENCY_H
#define OSTREL_CONN_PERSISTENCY_H

#include <stdint.h>

#include "lwm2m_types.h"
#include "ostrel_lwm2m_obs_queue.h"
#include "ostrel_lwm2m_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ConnPersistenceFeature {
  CONN_PERSISTENCE_SRV = 0,
  CONN_PERSISTENCE_OBS = 1,
  CONN_PERSISTENCE_ATTR = 2,
  CONN_PERSISTENCE_OBSQUEUE = 3,
  CONN_PERSISTENCE_COAP = 4,
  CONN_PERSISTENCE_FEATURES = 5
} ConnPersistenceFeature;

#define CONN_PERSISTENCE_SET 0u
#define CONN_PERSISTENCE_REMOVE 1u
#define CONN_PERSISTENCE_LINE_BYTES 5120u
#define CONN_PERSISTENCE_PATH_BYTES 56u /* the whole path, with its terminator */
#define CONN_PERSISTENCE_SECTION_NAME_BYTES 54u
#define CONN_PERSISTENCE_NOT_AVAILABLE (-3)

/* One accepted section of a feature's file. */
typedef struct ConnPersistenceSection {
  uint32_t id;
  uint8_t keys;
  uint8_t values;
  char name[CONN_PERSISTENCE_SECTION_NAME_BYTES];
} ConnPersistenceSection;

/* One data line in memory: its fields' texts. */
typedef struct ConnPersistenceLine {
  LwM2MGenericData *keys;
  uint8_t keyCount;
  LwM2MGenericData *values;
  uint8_t valueCount;
} ConnPersistenceLine;

/* ---- SRV: one element per server ------------------------------------------------------ */
typedef struct ConnPersistenceRegInfo {
  uint64_t registrationTime; /* ms since the epoch */
  uint64_t value2;           /* kept for the client core */
  uint64_t value3;
  int32_t state; /* 0-5 */
  LwM2MGenericData token; /* the registration location, 1-127 bytes */
  uint8_t updateFlag;
  int16_t value16;
} ConnPersistenceRegInfo;

typedef struct ConnPersistenceDtlsInfo {
  LwM2MGenericData sessionId;    /* at most 32 bytes */
  LwM2MGenericData clientRandom; /* 32 bytes */
  LwM2MGenericData serverRandom; /* 32 bytes */
  LwM2MGenericData masterSecret; /* 48 bytes */
  int32_t cipherSuite2; /* second byte */
  int32_t option;       /* 0 or 1 */
  uint32_t cipherSuite1;
  uint32_t creationTime; /* s */
  uint32_t timeout;      /* s */
} ConnPersistenceDtlsInfo;

typedef struct ConnPersistenceSrvInfo {
  uint16_t shortServerId;
  uint8_t regPresent;
  ConnPersistenceRegInfo reg;
  uint8_t dtlsPresent;
  ConnPersistenceDtlsInfo dtls;
} ConnPersistenceSrvInfo;

typedef struct ConnPersistenceSrvElement {
  Lwm2mList link;
  ConnPersistenceSrvInfo info;
} ConnPersistenceSrvElement;

/* ---- OBS: one element per server and observed resource -------------------------------- */
typedef struct ConnPersistenceResInstance {
  Lwm2mList link;
  uint16_t resourceInstance;
  LwM2MGenericData value; /* hashed value */
} ConnPersistenceResInstance;

typedef struct ConnPersistenceObsInfo {
  uint16_t shortServerId;
  LwM2MUri uri; /* resource instance 65535 */
  LwM2MGenericData token;      /* 1-127 bytes when set */
  LwM2MGenericData lastHashed; /* at most 64 bytes */
  uint64_t notifyTime;         /* ms since the epoch */
  uint32_t sequence;
  uint32_t messageId;
  uint32_t contentFormat;
  Lwm2mList instances; /* ConnPersistenceResInstance; owned */
} ConnPersistenceObsInfo;

typedef struct ConnPersistenceObsElement {
  Lwm2mList link;
  ConnPersistenceObsInfo info;
} ConnPersistenceObsElement;

/* ---- ATTR: one element per server and URI (resource instance not compared) ----------- */
typedef struct ConnPersistenceAttrInfo {
  uint16_t shortServerId;
  LwM2MUri uri;
  uint32_t pmin, pmax; /* s */
  double gt, lt, st;
  uint8_t pminSet, pmaxSet, gtSet, ltSet, stSet;
} ConnPersistenceAttrInfo;

typedef struct ConnPersistenceAttrElement {
  Lwm2mList link;
  ConnPersistenceAttrInfo info;
} ConnPersistenceAttrElement;

/* ---- OBSQUEUE: the agent's queue records (ostrel_lwm2m_obs_queue.h) ------------------- */
/* The list elements are LwM2MObsNotifyInfo with their LwM2MObsSequence
 * captures (content carries the capture tag, firstTime the capture time).
 * A record names a key and, to set or remove one capture, the capture;
 * removing without a capture drops every capture of the key, and a key
 * whose path is not persistable every capture of the server. */
typedef struct ConnPersistenceObsQueueRecord {
  LwM2MObsQueueKey key;
  const LwM2MObsQueueSeqInfo *capture;
} ConnPersistenceObsQueueRecord;
#define CONN_PERSISTENCE_CAPTURE_MAX_BYTES 2560u

/* ---- COAP: one element per network bearer ---------------------------------------------- */
typedef struct ConnPersistenceCoapInfo {
  int32_t bearer;
  uint8_t ackTimeout;
  uint8_t maxRetransmit;
} ConnPersistenceCoapInfo;

typedef struct ConnPersistenceCoapElement {
  Lwm2mList link;
  ConnPersistenceCoapInfo info;
} ConnPersistenceCoapElement;

/* ---- the calls of the client core and the agent ---------------------------------------- */
/* Merges one change (mode 0 set, 1 remove) into the feature's file and
 * rewrites it; *failed (may be null) the lines that could not be written. */
int32_t ostrel_conn_persistency_update_cfg(uint32_t task, uint32_t feature, const void *record, uint32_t mode,
                                           int32_t *failed);
/* Empties the list and fills it from the file; *failed (may be null) the
 * data lines that did not decode. No file: 0 and an empty list. */
int32_t ostrel_conn_persistency_load_cfg(uint32_t task, uint32_t feature, Lwm2mList *list, int32_t *failed);
/* Deletes the feature's file: 0 when it is gone afterwards. */
int32_t ostrel_conn_persistency_reset_cfg(uint32_t task, uint32_t feature);
/* Frees every element of a feature's list and leaves it empty. */
int32_t ostrel_conn_persistency_reset_cfg_info(uint32_t feature, Lwm2mList *list);
/* Frees what a record the caller filled owns (not the record). */
int32_t ostrel_conn_persistency_reset_info(uint32_t feature, void *record);
/* Deletes the feature's file and keeps no more of it for the task until
 * the next start (updates then succeed without writing): what is kept
 * belongs to an identity the running client no longer has. 0, or the
 * result of the deletion. */
int32_t ostrel_conn_persistency_suspend(uint32_t task, uint32_t feature);
/* Drops the DTLS part kept for a server (its registration stays): 0. */
int32_t ostrel_conn_persistency_reset_dtls(uint32_t task, uint16_t shortServerId);
/* Applies a record to a list (the update's merge step). */
int32_t ostrel_conn_persistency_update_info(uint32_t task, uint32_t feature, Lwm2mList *list, const void *record,
                                           uint32_t mode);

/* ---- paths, sections and lines ---------------------------------------------------------- */
int32_t ostrel_conn_persistency_get_cfg_dir(uint32_t task, char *out, uint32_t size);
int32_t ostrel_conn_persistency_get_cfg_filename(uint32_t task, uint32_t feature, char *out, uint32_t size);
/* 0 when the task may keep the feature, -2 for a bad task or feature. */
int32_t ostrel_conn_persistency_is_enabled(uint32_t task, uint32_t feature);
/* A new copy of the feature's sections (the caller frees it) and their count. */
int32_t ostrel_conn_persistency_get_sections(uint32_t feature, ConnPersistenceSection **sections, uint32_t *count);
/* The index of the section a header line names: 0 with *id, -1 none. */
int32_t ostrel_conn_persistency_decode_section_id(uint32_t feature, const char *header, uint32_t *id);
int32_t ostrel_conn_persistency_utils_init_line(ConnPersistenceLine *line, uint8_t keys, uint8_t values);
int32_t ostrel_conn_persistency_utils_reset_line(ConnPersistenceLine *line);
/* Splits a data line into its fields (kept as they stand, empty ones too). */
int32_t ostrel_conn_persistency_utils_decode_line(const char *prefix, const char *text, ConnPersistenceLine *line);
/* The line's text with CR LF into out (room bytes, below 5,120): its length. */
int32_t ostrel_conn_persistency_utils_encode_line(const char *prefix, const ConnPersistenceLine *line, char *out,
                                                  uint32_t room);
int32_t ostrel_conn_persistency_utils_encode_section(const char *prefix, const char *name, char *out, uint32_t room);
/* The name of a header line "[name]" into name (room bytes): 0, or -1 for a
   line that is no header, an empty name or one of 50 characters or more. */
int32_t ostrel_conn_persistency_utils_decode_section(const char *prefix, const char *text, char *name, uint32_t room);
/* 1 for a comment or an empty line, else 0. */
int32_t ostrel_conn_persistency_utils_is_line_to_skip(const char *text);
/* 1 for a section header, else 0. */
int32_t ostrel_conn_persistency_utils_is_section_id(const char *text);

/* ---- string helpers kept with the persistence ------------------------------------------ */
const char *Lwm2mUtil_StrRStr(const char *text, const char *pattern);
const char *Lwm2mUtil_SkipSpaces(const char *text);
/* 1 when the URI is valid and its object is not the Security object. */
int32_t ostrel_lwm2m_uri_is_persistable(const LwM2MUri *uri);

#ifdef __cplusplus
}
#endif

#endif
