// The client's own objects: Security, Server and Access Control records and
// handlers, the access check of servers' requests, the module API's
// resource access and the service calls on Server records.
#include "lwm2m_fixture.h"

namespace {

using lwm2mtest::Client;
using lwm2mtest::ClientValues;
using lwm2mtest::kServer1;
using lwm2mtest::Lwm2mPort;

// The length passed is the string's size without its terminator, so "" becomes a write of length 0
// and the string may hold arbitrary bytes. In the tests below 0 means the write was answered as
// accepted and -1 that it was refused.
int32_t write_bytes(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, const std::string &v, int32_t ri = 0) {
  return Lwm2mCore_WriteResourceValue(c, o, i, r, ri, reinterpret_cast<const uint8_t *>(v.data()),
                                      static_cast<int32_t>(v.size()));
}
// The type of v sets the length: int32_t sends 4 bytes, uint8_t sends 1, both in the host's byte
// order. Callers therefore spell the type out, as in int32_t{1} or uint8_t{7}; changing it changes
// what the core receives.
template <typename T> int32_t write_word(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, T v, int32_t ri = 0) {
  return Lwm2mCore_WriteResourceValue(c, o, i, r, ri, reinterpret_cast<const uint8_t *>(&v), sizeof v);
}

// ---- Security -----------------------------------------------------------------------

TEST(Lwm2mSecurity, ServerUriChecks) {
  Client c;
  struct Case {
    std::string uri;
    int32_t rc;
    const char *message;
  } cases[] = {
      {"coaps://192.0.2.3:5684", 0, nullptr},
      {"coaps://[2001:db8::1]:5684/bs", 0, nullptr},
      {"http://192.0.2.3", -1, "Invalid protocol http"},
      {"coap://localhost:5683", -1, "Invalid address localhost"},
      {"coap://dm.example.com/" + std::string(255 - 22, 'p'), 0, nullptr},
      {"coap://dm.example.com/" + std::string(256 - 22, 'p'), -1, "uri string is too long"},
  };
  // The rows share one client and their order matters. The refused 256-character URI comes after
  // the accepted one of 255, so the length read back at the end shows that a refused write leaves
  // the stored URI alone.
  for (const Case &k : cases) {
    EXPECT_EQ(write_bytes(c.context, 0, 1, 0, k.uri), k.rc) << k.uri.size() << " " << k.uri.substr(0, 30);
    if (k.message) {
      EXPECT_TRUE(Lwm2mPort::logged(k.message)) << k.message;
    }
  }
  // With room for 300 bytes, the 255 expected below is the length of the URI and not a limit set
  // by the buffer.
  char uri[300];
  EXPECT_EQ(Lwm2m_GetServerURI(c.context, 1, uri, sizeof uri), 255);  // the last accepted one
}

TEST(Lwm2mSecurity, ShortServerIdsAreUniqueAndBootstrapAccountsStay) {
  Client c;
  // The return code is 0 although nothing is stored, so a caller cannot detect the duplicate from
  // it. The log line and the id read back as 0 are what show the refusal.
  EXPECT_EQ(write_word(c.context, 0, 0, 10, int32_t{1}), 0);  // taken, not stored
  EXPECT_TRUE(Lwm2mPort::logged("Duplicated short server ID"));
  EXPECT_EQ(Lwm2mSecurity_GetShortServerId(c.context, 0), 0);
  EXPECT_EQ(Lwm2mSecurity_DeleteInstance(c.context, 0, 0), -1);
  EXPECT_TRUE(Lwm2mPort::logged("BST EXCEPTION"));
  // Destroying the list is not a full clear: instance 0, the bootstrap account, survives it, and
  // the count ends at 1 instead of 0.
  Lwm2mSecurity_DestroyList(c.context);
  EXPECT_NE(Lwm2mSecurity_LookupInfo(c.context, 0), nullptr);
  EXPECT_EQ(Lwm2mSecurity_LookupInfo(c.context, 1), nullptr);
  EXPECT_EQ(Lwm2mList_Count(Lwm2mCore_GetSecurityList(c.context)), 1);
}

TEST(Lwm2mSecurity, AddressLookupPrefersRegisteredServersThenBootstrap) {
  // Three instances that resolve to one address: a bootstrap account, an
  // unregistered server 2 and server 1 (registered or not).
  const Lwm2mAddress shared = lwm2mtest::ipv4(192, 0, 2, 50, 5684);
  // Server 2 stands first in the security list, so a search that took the first match would answer
  // 2 where 1 is expected. Between the two clients built from these values nothing but the state
  // of server 1 differs.
  auto values = [&](int32_t state) {
    ClientValues v;
    v.security = {{2, "coap://192.0.2.50:5684", false, 2, "", "", shared},
                  {0, "coaps://192.0.2.50:5684", true, 0, "", "", shared},
                  {1, "coap://192.0.2.50:5684", false, 1, "", "", shared}};
    v.servers = {{0, 1, 60, 1, 60, "U", state}, {1, 2, 60, 1, 60, "U", Lwm2mRegistrationState_NotRegistered}};
    return v;
  };
  {
    Client c(values(Lwm2mRegistrationState_Registered));
    // For one and the same address the last argument changes the answer: 0 gives the registered
    // server 1, 1 and 2 both give the unregistered server 2, and 3 gives -1 even though three
    // instances match.
    EXPECT_EQ(Lwm2mSecurity_GetShsidByAddress(c.context, &shared, 0), 1);
    EXPECT_EQ(Lwm2mSecurity_GetShsidByAddress(c.context, &shared, 1), 2);
    EXPECT_EQ(Lwm2mSecurity_GetShsidByAddress(c.context, &shared, 2), 2);
    EXPECT_EQ(Lwm2mSecurity_GetShsidByAddress(c.context, &shared, 3), -1);
  }
  Client c(values(Lwm2mRegistrationState_NotRegistered));
  EXPECT_EQ(Lwm2mSecurity_GetShsidByAddress(c.context, &shared, 0), 0);  // none registered: the bootstrap account
  EXPECT_TRUE(Lwm2mCore_IsBootstrapServerAddress(c.context, &shared));
}

TEST(Lwm2mSecurity, FieldsTakeNoMoreThanTheyHold) {
  Client c;
  const uint8_t *v = nullptr;
  int32_t n = 0;
  ASSERT_EQ(Lwm2mCore_CreateResource(c.context, 0, 1, 9), 0);
  EXPECT_EQ(write_bytes(c.context, 0, 1, 9, "+15551234567"), 0);
  // The length reported for this resource is the whole field, 30 bytes, not the 12 characters
  // written. The text has to be taken up to its terminator, as the next check does by building the
  // string without n.
  EXPECT_EQ(Lwm2mSecurity_ReadHandler(c.context, 0, 1, 9, 0, &v, &n), 205);
  EXPECT_EQ(n, 30);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(v)), "+15551234567");
  EXPECT_EQ(write_bytes(c.context, 0, 1, 9, std::string(31, '5')), -1);
  // v is looked at again without a second read, so the memory behind it must still be there after
  // the refused write and still hold the old number.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(v)), "+15551234567");
  EXPECT_EQ(write_bytes(c.context, 0, 1, 3, std::string(64, 'i')), 0);
  EXPECT_EQ(write_bytes(c.context, 0, 1, 3, std::string(65, 'i')), -1);
  // One byte more than the longest identity. The array starts uninitialised, so the zero expected
  // at id[64] has to be put there by the call, while the returned length of 64 leaves the
  // terminator out.
  uint8_t id[65];
  EXPECT_EQ(Lwm2mSecurity_GetIdentity(c.context, 1, id, sizeof id), 64);
  EXPECT_EQ(id[64], 0);
  EXPECT_EQ(write_bytes(c.context, 0, 1, 5, std::string(64, 'k')), 0);
  EXPECT_EQ(write_bytes(c.context, 0, 1, 5, std::string(65, 'k')), -1);
  // The Server record of the same short server id has the whole key.
  const Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(c.context, 1);
  // The writes went to the Security object, yet the Server record shows them too: the two records
  // must stay in step. The lengths of 64 also show that the refused 65-byte writes changed neither
  // field.
  EXPECT_EQ(s->secretKeyLength, 64u);
  EXPECT_EQ(s->identityLength, 64u);
}

TEST(Lwm2mSecurity, HexSecretKeysOfAClientWithConfigurationFiles) {
  Client c;
  // With this setting and the working directory in place, the key resource is parsed as hex
  // digits. The tests that set neither write "k" characters to the same resource and have them
  // taken byte for byte.
  Lwm2mCore_SetConfigPersistent(c.context, 1);
  Lwm2mCore_SetCurrentWorkingDir(c.context, 20);
  // Two digits make one byte and upper and lower case both count: 0a gives 0x0A, FF gives 0xFF,
  // and the 7 has no partner, so the key is 2 bytes long.
  EXPECT_EQ(write_bytes(c.context, 0, 1, 5, "0aFF7"), 0);  // an odd last digit is left out
  uint8_t key[64];
  ASSERT_EQ(Lwm2mSecurity_GetSecretKey(c.context, 1, key, sizeof key), 2);
  EXPECT_EQ(key[0], 0x0A);
  EXPECT_EQ(key[1], 0xFF);
  EXPECT_EQ(write_bytes(c.context, 0, 1, 5, std::string(128, 'a')), 0);
  // The limit applies to the decoded bytes: 128 digits give 64 and fit, 130 give 65 and do not.
  // The last key byte is then still 0xAA, not 0xBB, so a refused key does not overwrite part of
  // the old one.
  EXPECT_EQ(write_bytes(c.context, 0, 1, 5, std::string(130, 'b')), -1);  // 65 bytes: past the field
  ASSERT_EQ(Lwm2mSecurity_GetSecretKey(c.context, 1, key, sizeof key), 64);
  EXPECT_EQ(key[63], 0xAA);
}

TEST(Lwm2mSecurity, PskOfAServerAndNoSecretInTheTrace) {
  Client c;
  uint8_t id[65], key[65];
  int32_t idn = 0, keyn = 0;
  ASSERT_EQ(Lwm2m_GetAllPSKInfo(c.context, 1, id, &idn, key, &keyn), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(key), static_cast<size_t>(keyn)), "dm-key");
  // An empty key is a valid write. It leaves the server without a usable pair, so the next call
  // fails and sets both lengths to 0, including the 6 that "dm-key" had left in keyn.
  EXPECT_EQ(write_bytes(c.context, 0, 1, 5, ""), 0);
  EXPECT_EQ(Lwm2m_GetAllPSKInfo(c.context, 1, id, &idn, key, &keyn), -1);
  EXPECT_EQ(idn, 0);
  EXPECT_EQ(keyn, 0);
  EXPECT_EQ(Lwm2mSecurity_StorePskData(c.context, 1, reinterpret_cast<const uint8_t *>("who"), 3,
                                       reinterpret_cast<const uint8_t *>("s3cr3t-k3y"), 10),
            0);
  // No account has short server id 9, so there is nowhere to store the pair and the call reports
  // -1.
  EXPECT_EQ(Lwm2mSecurity_StorePskData(c.context, 9, reinterpret_cast<const uint8_t *>("who"), 3,
                                       reinterpret_cast<const uint8_t *>("k"), 1),
            -1);
  EXPECT_EQ(write_bytes(c.context, 0, 1, 5, std::string(70, 'z')), -1);
  // The scan runs after the writes above, the refused one of 70 bytes included, so error messages
  // are covered as well. Looking for fragments such as "zzzz" also finds a key that was printed in
  // part.
  for (const std::string &line : Lwm2mPort::lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("dm-key"), std::string::npos) << line;
    EXPECT_EQ(line.find("zzzz"), std::string::npos) << line;
  }
}

TEST(Lwm2mSecurity, TheBootstrapInstanceTakesTheAgentsBootstrapSettings) {
  uint8_t block[548] = {};
  block[24] = 3;
  block[430] = 2;  // security mode
  // Three digits are copied without a terminator; the zeroed block supplies the end of the text.
  // The record below holds them as the number 102.
  std::memcpy(block + 463, "102", 3);
  Client c(ClientValues{}, block);
  ASSERT_EQ(Lwm2mSecurity_CreateBootstrapInstance(c.context, 4, "coaps://192.0.2.9:5684"), 0);
  const Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupInfo(c.context, 4);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->shortServerId, 102);
  EXPECT_EQ(s->bootstrapServer, 1);
  EXPECT_EQ(s->securityMode, 2);
  // Nothing in the block was set for this timeout, so 60 is what a new bootstrap record gets when
  // none is configured.
  EXPECT_EQ(s->bootstrapAccountTimeout, 60);
  EXPECT_EQ(s->secretKeyLength, 0u);
}

// ---- Server -------------------------------------------------------------------------

TEST(Lwm2mServer, RecordsAndTheirDefaultsFromTheConfiguration) {
  uint8_t block[548] = {};
  block[24] = 3;
  block[477] = 5;  // least lifetime
  block[485] = 7;  // default minimum period
  Client c(ClientValues{}, block);
  // Adding a record also writes to the caller's block. The configured 5 is below the floor of 12,
  // so the record gets 12 and the block is corrected with it; a block shared between clients would
  // carry the change along.
  Lwm2mServerInfo *first = Lwm2mServer_AddInfo(c.context, 4);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->minimumLifetime, 12);
  EXPECT_EQ(block[477], 12);
  EXPECT_EQ(block[481], 12);  // the configured lifetime raised to it
  EXPECT_EQ(first->defaultMinimumPeriod, 7);
  EXPECT_EQ(first->lifetime, 86400);
  EXPECT_STREQ(first->binding, "U");
  // Adding an id that exists gives null instead of the existing record, and that record stays at
  // the same address, so pointers already held remain usable.
  EXPECT_EQ(Lwm2mServer_AddInfo(c.context, 4), nullptr);
  EXPECT_EQ(Lwm2mServer_LookupInfo(c.context, 4), first);
}

TEST(Lwm2mServer, WritesOfTheServerResources) {
  Client c;
  Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(c.context, 1);
  // Both fields are cleared so that what is found after the lifetime write can come from that
  // write alone.
  s->updatePending = 0;
  s->updateReasons = 0;
  EXPECT_EQ(write_word(c.context, 1, 0, 1, int32_t{11}), -1);
  EXPECT_EQ(write_word(c.context, 1, 0, 1, int32_t{12}), 0);
  EXPECT_EQ(s->updateReasons, LWM2M_UPDATE_LIFETIME);
  EXPECT_EQ(s->updatePending, 1);
  EXPECT_EQ(write_word(c.context, 1, 0, 2, int32_t{100}), -1);  // above the maximum of 60
  // A maximum of -1 lifts the upper bound, so the minimum of 100 refused a moment ago is now
  // taken. From then on the bound works the other way: a maximum of 50 is refused because it lies
  // below 100.
  EXPECT_EQ(write_word(c.context, 1, 0, 3, int32_t{-1}), 0);
  EXPECT_EQ(write_word(c.context, 1, 0, 2, int32_t{100}), 0);
  EXPECT_EQ(write_word(c.context, 1, 0, 3, int32_t{50}), -1);
  // A binding asks for an update only of a server in state 3.
  s->state = Lwm2mRegistrationState_Updating;
  // The lifetime write left its bit here, and without this reset the check for no reason at all
  // would fail.
  s->updateReasons = 0;
  EXPECT_EQ(write_bytes(c.context, 1, 0, 7, "UQ"), 0);
  EXPECT_EQ(s->updateReasons, 0u);
  s->state = Lwm2mRegistrationState_Registered;
  EXPECT_EQ(write_bytes(c.context, 1, 0, 7, "U"), 0);
  EXPECT_EQ(s->updateReasons, LWM2M_UPDATE_BINDING);
  // Sixteen characters are too many for a binding. The write is refused as a whole rather than cut
  // short, so "U" stays.
  EXPECT_EQ(write_bytes(c.context, 1, 0, 7, std::string(16, 'U')), -1);
  EXPECT_STREQ(s->binding, "U");
  EXPECT_EQ(write_word(c.context, 1, 0, 30000, int32_t{1}, 2), -1);
}

TEST(Lwm2mServer, NackListsAndTheirCoapTransactions) {
  // Static because the port hook is a plain function pointer: its lambda cannot capture a local. A
  // static outlives the test body, hence the clear before use.
  static std::vector<uint16_t> dropped;
  dropped.clear();
  Client c;
  Lwm2mPort port([](Lwm2mCorePort &p) {
    p.coap_reset_mid = [](Lwm2mContext *, uint16_t mid) {
      dropped.push_back(mid);
      return 0;
    };
  });
  for (uint16_t mid : {11, 12, 11}) EXPECT_EQ(Lwm2mServer_AddNackMid(c.context, 1, mid), 0);
  EXPECT_EQ(Lwm2mServer_AddNackMid(c.context, 9, 1), -5);
  // After 11, 12 and 11 again, one removal of 11 leaves just 12, so no second copy stays behind.
  // Removing by number does not call the reset hook.
  EXPECT_EQ(Lwm2mServer_RemoveNackMid(c.context, 1, 11), 0);
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(Lwm2mList_Count(&Lwm2mServer_LookupInfo(c.context, 1)->nackMids), 1);
  for (uint16_t mid : {21, 22}) Lwm2mServer_AddNackMid(c.context, 1, mid);
  // Message id 0 means the whole list. Here the hook is called for each entry, in the order they
  // were added: 12, 21, 22.
  EXPECT_EQ(Lwm2mServer_RemoveNackMid(c.context, 1, 0), 0);
  EXPECT_EQ(dropped, (std::vector<uint16_t>{12, 21, 22}));
  EXPECT_EQ(Lwm2mList_Count(&Lwm2mServer_LookupInfo(c.context, 1)->nackMids), 0);
}

TEST(Lwm2mServer, RegistrationDetailsStoredRestoredAndShifted) {
  // Filled by the store hook and then handed back as the record to restore, with its time changed
  // to make it old or fresh.
  static Lwm2mServerPersistRecord stored;
  Client c;
  Lwm2mPort port([](Lwm2mCorePort &p) {
    p.store_server_registration = [](Lwm2mContext *, const Lwm2mServerPersistRecord *r) {
      stored = *r;
      return 0;
    };
  });
  Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(c.context, 1);
  s->lastRegistered = 1000;
  std::strcpy(s->location, "/rd/5a3f");
  ASSERT_EQ(Lwm2mServer_StoreRegistrationActivity(c.context, 1), 0);
  EXPECT_EQ(stored.shortServerId, 1);
  EXPECT_EQ(stored.status, 1);  // state 3
  EXPECT_STREQ(stored.location, "/rd/5a3f");
  EXPECT_EQ(stored.handshakeValid, 0);  // no DTLS yet

  // Restored into state 3 long after its lifetime: a full registration.
  stored.lastRegistered = Lwm2mPort::now() - 30000;
  EXPECT_EQ(Lwm2mServer_SetRegistrationDetails(c.context, 1, Lwm2mRegistrationState_Registered, &stored), 0);
  EXPECT_EQ(s->state, Lwm2mRegistrationState_Register);
  EXPECT_TRUE(Lwm2mPort::logged("Lifetime expired. Required full reg for shsid 1"));
  // The clock counts milliseconds, so this registration is 1 s old and the requested state is
  // kept. The one before was 30 s old, past the lifetime, and the same request ended in Register
  // instead.
  stored.lastRegistered = Lwm2mPort::now() - 1000;
  EXPECT_EQ(Lwm2mServer_SetRegistrationDetails(c.context, 1, Lwm2mRegistrationState_Registered, &stored), 0);
  EXPECT_EQ(s->state, Lwm2mRegistrationState_Registered);
  EXPECT_EQ(Lwm2mServer_SetRegistrationDetails(c.context, 5, 3, &stored), -1);

  // Taken after the last restore, which sets this time. The final argument gives the direction:
  // 500 forward and then 200 back leave a net 300.
  const uint64_t before = s->lastRegistered;
  EXPECT_EQ(Lwm2mServer_TimeAlignment(c.context, 500, 1), 0);
  EXPECT_EQ(s->lastRegistered, before + 500);
  EXPECT_EQ(Lwm2mServer_TimeAlignment(c.context, 200, 0), 0);
  EXPECT_EQ(s->lastRegistered, before + 300);
}

TEST(Lwm2mServer, NotificationsAreQueuedOnlyWhenTheServerStoresThem) {
  static Lwm2mQueuedNotification queued;
  Client c;
  Lwm2mPort port([](Lwm2mCorePort &p) {
    // The copy takes the pointer in value but not the bytes behind it. The test therefore compares
    // the pointer with null and reads the length, and does not follow it.
    p.queue_notification = [](Lwm2mContext *, const Lwm2mQueuedNotification *e) {
      queued = *e;
      return 0;
    };
  });
  const uint8_t value[2] = {1, 2};
  EXPECT_EQ(Lwm2mServer_QueueNotification(c.context, 1, 3, 0, 9, -1, 4, 0, value, 2, 0), -3);
  // The 1 before value forces the entry through although this server does not store notifications;
  // the same call with 0 was just answered with -3. The resource instance of -1 turns into 65535
  // in the unsigned path.
  EXPECT_EQ(Lwm2mServer_QueueNotification(c.context, 1, 3, 0, 9, -1, 4, 1, value, 2, 7), 0);
  EXPECT_EQ(queued.path[3], 65535);
  EXPECT_EQ(queued.value, nullptr);  // a forced entry carries no copy
  // With storing switched on, an unforced notification is queued too, now with its value length
  // and stamped with the current clock.
  Lwm2mServer_LookupInfo(c.context, 1)->notificationStoring = 1;
  EXPECT_EQ(Lwm2mServer_QueueNotification(c.context, 1, 3, 0, 9, -1, 5, 0, value, 2, 0), 0);
  EXPECT_EQ(queued.valueLength, 2u);
  EXPECT_EQ(queued.timeMs, Lwm2mPort::now());
}

TEST(Lwm2mServer, ServiceCallsOnServerRecords) {
  {
    Client maker;  // agent 0: the flag pair is not kept
    Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(maker.context, 1);
    // The setter answers 0 even where the flag is not kept, so success here does not mean that the
    // flag was stored.
    EXPECT_EQ(Lwm2mCore_SetServerUrIoFr(s, 1), 0);
    // 9 is neither of the expected answers, so a getter that wrote nothing would be noticed.
    uint8_t flag = 9, mark = 9;
    Lwm2mCore_GetServerUrIoFr(s, &flag);
    Lwm2mCore_GetServerUrIoFrAsDone(s, &mark);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(mark, 1);
    EXPECT_EQ(s->urIoFr, 0);
  }
  Client carrier(lwm2mtest::standard_values(), nullptr, 1);
  Lwm2mServerInfo *s = Lwm2mServer_LookupInfo(carrier.context, 1);
  Lwm2mCore_SetServerUrIoFr(s, 1);
  uint8_t flag = 0;
  Lwm2mCore_GetServerUrIoFr(s, &flag);
  EXPECT_EQ(flag, 1);
  // With false as third argument a registered server is passed over, and its flag survives as
  // well. With true, in the second call, it is moved to Register and the flag is cleared.
  Lwm2mCore_SetAllServersState(carrier.context, Lwm2mRegistrationState_Register, false, true);
  EXPECT_EQ(s->state, Lwm2mRegistrationState_Registered);
  EXPECT_EQ(s->urIoFr, 1);
  Lwm2mCore_SetAllServersState(carrier.context, Lwm2mRegistrationState_Register, true, true);
  EXPECT_EQ(s->state, Lwm2mRegistrationState_Register);
  EXPECT_EQ(s->urIoFr, 0);
  // Nobody registered: an update request for all reaches no one.
  s->updatePending = 0;
  EXPECT_EQ(Lwm2mCore_RequestServerUpdate(carrier.context, 65535, LWM2M_UPDATE_OBJECTS), -1);
  EXPECT_EQ(s->updatePending, 0);
  // An id without a record gives -5, which keeps it apart from the -1 of a request to all servers
  // that finds none registered.
  EXPECT_EQ(Lwm2mCore_RequestServerUpdate(carrier.context, 8, 0), -5);
  // Deregistering changes the state but does not remove the record, so the count is still 1.
  Lwm2mCore_Deregister(carrier.context);
  EXPECT_EQ(s->state, Lwm2mRegistrationState_Deregister);
  EXPECT_EQ(Lwm2mCore_CountServers(carrier.context), 1);
  // 60 does not become the default: the getter answers TLV afterwards. Plain text is kept as
  // given.
  Lwm2mCore_SetDefaultContentType(carrier.context, 60);
  EXPECT_EQ(Lwm2mCore_GetDefaultContentType(carrier.context), LWM2M_CT_TLV);
  Lwm2mCore_SetDefaultContentType(carrier.context, LWM2M_CT_PLAIN_TEXT);
  EXPECT_EQ(Lwm2mCore_GetDefaultContentType(carrier.context), LWM2M_CT_PLAIN_TEXT);
}

TEST(Lwm2mServer, QueriesSplitIntoKeysAndValues) {
  Lwm2mPort port;
  int32_t n = 0;
  // The leading question mark is dropped and the empty piece between the two ampersands makes no
  // pair, which leaves four. A key with "=" but no text gets a null value, the same as a key
  // without "=", so callers must test for null.
  Lwm2mQueryPair *pairs = Lwm2mCore_SplitUpQuery("?pmin=10&k=&flag&&pmax=60", &n);
  ASSERT_EQ(n, 4);
  EXPECT_STREQ(pairs[0].key, "pmin");
  EXPECT_STREQ(pairs[0].value, "10");
  EXPECT_STREQ(pairs[1].key, "k");
  EXPECT_EQ(pairs[1].value, nullptr);
  EXPECT_STREQ(pairs[2].key, "flag");
  EXPECT_EQ(pairs[2].value, nullptr);
  EXPECT_STREQ(pairs[3].value, "60");
  // The pairs belong to the caller, who gives them back with the count that the split returned.
  Lwm2mCore_FreeQueryPairs(pairs, n);
  // Separators alone yield null, and n is set back to 0 from the 4 it still held, so a loop over n
  // does nothing.
  EXPECT_EQ(Lwm2mCore_SplitUpQuery("&&", &n), nullptr);
  EXPECT_EQ(n, 0);

  Lwm2mAttributeRecord target = {}, source = {};
  target.pmin = 3;
  target.set[LWM2M_ATTR_PMIN] = 1;
  source.pmax = 9;
  // Given a value but no mark in set. The merge goes by the marks, so the target keeps its pmin of
  // 3 and takes over just the pmax of 9.
  source.pmin = 1;
  source.set[LWM2M_ATTR_PMAX] = 1;
  EXPECT_EQ(Lwm2mCore_MergeAttributes(&target, &source), 200);
  EXPECT_EQ(target.pmin, 3);
  EXPECT_EQ(target.pmax, 9);
  EXPECT_EQ(target.set[LWM2M_ATTR_PMAX], 1);
}

// ---- Access Control -----------------------------------------------------------------

TEST(Lwm2mAcl, EntriesRecordsAndDeletes) {
  ClientValues v;
  v.acl = {{0, 3, 0, {}, 1}};
  Client c(v);
  ASSERT_EQ(Lwm2mCore_CreateResource(c.context, 2, 0, 2), 0);
  // For this resource the resource instance is the short server id and the byte holds the access
  // bits. The second write for 101 replaces 7 by 1 instead of adding an entry, so the count stays
  // 1.
  EXPECT_EQ(write_word(c.context, 2, 0, 2, uint8_t{7}, 101), 0);
  EXPECT_EQ(write_word(c.context, 2, 0, 2, uint8_t{1}, 101), 0);
  Lwm2mAclInfo *a = Lwm2mAcl_LookupByInstance(c.context, 0);
  EXPECT_EQ(Lwm2mList_Count(&a->entries), 1);
  EXPECT_EQ(Lwm2mAcl_LookupEntry(a, 101)->access, 1u);
  bool changed = false;
  const int32_t one = 1;
  // The handler is called directly, which lets the test see the changed flag: a refused write must
  // leave it false.
  EXPECT_EQ(OstrelACL_WriteHandler(c.context, 2, 0, 4, 0, reinterpret_cast<const uint8_t *>(&one), 4, &changed), -1);
  EXPECT_TRUE(Lwm2mPort::logged("Unhandled write to resource 4"));
  EXPECT_FALSE(changed);
  // The handler answers 500 for an object other than 2. For object 2 it answers 202 even when the
  // list is already empty.
  EXPECT_EQ(OstrelACL_ObjectDeleteHandler(c.context, 3, 0, -1, -1), 500);
  OstrelACL_DeleteAll(c.context);
  EXPECT_EQ(Lwm2mList_Count(Lwm2mCore_GetAclList(c.context)), 0);
  EXPECT_EQ(OstrelACL_ObjectDeleteHandler(c.context, 2, -1, -1, -1), 202);
  // Free ids are counted from 1: the list is empty here, yet 0 is not offered. In the next test 1,
  // 2 and 4 are taken and the gap at 3 is found.
  EXPECT_EQ(Lwm2mAcl_GetFreeInstanceId(c.context), 1);
}

TEST(Lwm2mAcl, FreeIdsDefaultEntriesAndTheRecordLimit) {
  Client c(ClientValues{});
  for (int32_t i : {1, 2, 4}) ASSERT_NE(Lwm2mAcl_AddInfo(c.context, i), nullptr);
  EXPECT_EQ(Lwm2mAcl_GetFreeInstanceId(c.context), 3);
  Lwm2mAclInfo *a = Lwm2mAcl_LookupByInstance(c.context, 1);
  const uint8_t all = 15, one = 1;
  OstrelACL_AddEntry(a, 0, &one, 1);
  OstrelACL_AddEntry(a, 3, &all, 1);
  EXPECT_EQ(OstrelACL_AddEntry(a, 3, &all, 1), nullptr);
  // Server 7 has no entry of its own, so the lookup falls back to the default entry, the one for
  // server 0. A result that is not null may thus belong to another id than the one asked for.
  EXPECT_EQ(Lwm2mAcl_LookupEntry(a, 7)->shortServerId, 0);
  EXPECT_EQ(Lwm2mAcl_LookupEntry(a, 3)->access, 15u);
  // The loop goes by the length of the list, since three records exist already. ASSERT is needed
  // in its body: if an add failed, the count would stop growing and the loop would not end.
  for (int32_t i = 5; Lwm2mList_Count(Lwm2mCore_GetAclList(c.context)) < LWM2M_ACL_MAX_RECORDS; i++)
    ASSERT_NE(Lwm2mAcl_AddInfo(c.context, i), nullptr);
  EXPECT_EQ(Lwm2mAcl_AddInfo(c.context, 1000), nullptr);
  EXPECT_TRUE(Lwm2mPort::logged("MAX INSTANCES reached"));
}

TEST(Lwm2mAcl, AccessCheckOfServersRequests) {
  // Two servers; /3/0 owned by server 2, server 1 may read; the default
  // entry of /5/0 lets every server execute; /2/0 owned by server 1.
  ClientValues v = lwm2mtest::standard_values();
  v.servers.push_back({1, 2, 60, 1, 60, "U", Lwm2mRegistrationState_Registered});
  v.acl = {{0, 3, 0, {{1, LWM2M_ACL_READ}}, 2}, {1, 5, 0, {{0, LWM2M_ACL_EXECUTE}}, 2}};
  uint8_t block[548] = {};
  block[24] = 3;
  block[361] = 1;
  Client c(v, block);
  // Server 1's entry on /3/0 grants read, so its write gets 401, while server 2 owns the record
  // and may write without an entry. On /5/0 the default entry grants execute but not read. /4/0
  // has no record and is refused. On object 2, server 1 can read record 0 but not write it, and
  // server 2 may delete record 1, which it owns.
  struct Case {
    int32_t ssid;
    uint32_t op;
    int32_t o, i;
    int32_t answer;
  } cases[] = {
      {1, LWM2M_ACL_READ, 3, 0, 200},     {1, LWM2M_ACL_WRITE, 3, 0, 401},  {2, LWM2M_ACL_WRITE, 3, 0, 200},
      {1, LWM2M_ACL_EXECUTE, 5, 0, 200},  {1, LWM2M_ACL_READ, 5, 0, 401},   {1, LWM2M_ACL_READ, 4, 0, 401},
      {1, LWM2M_ACL_READ, 2, 0, 200},     {1, LWM2M_ACL_WRITE, 2, 0, 401},  {2, LWM2M_ACL_DELETE, 2, 1, 200},
  };
  for (const Case &k : cases)
    EXPECT_EQ(ostrel_lwm2m_acl_check(c.context, k.ssid, k.op, k.o, k.i), k.answer)
        << k.ssid << " " << k.op << " /" << k.o << "/" << k.i;
  // The block is changed after the client was built and the next check already follows it, so the
  // switches are read at the time of the request. This same write got 401 in the table.
  block[361] = 0;  // both switches off
  EXPECT_EQ(ostrel_lwm2m_acl_check(c.context, 1, LWM2M_ACL_WRITE, 3, 0), 200);
  block[362] = 1;  // the second switch frees all but objects 2 and 16
  EXPECT_EQ(ostrel_lwm2m_acl_check(c.context, 1, LWM2M_ACL_WRITE, 3, 0), 200);
  EXPECT_EQ(ostrel_lwm2m_acl_check(c.context, 1, LWM2M_ACL_WRITE, 2, 0), 401);
  // With one server there is nothing to check against.
  Lwm2mServer_DeleteInstance(c.context, 1);
  // The first switch is turned on again so that the 200 below comes from there being a single
  // server left, and not from the check being off.
  block[362] = 0;
  block[361] = 1;
  EXPECT_EQ(ostrel_lwm2m_acl_check(c.context, 1, LWM2M_ACL_WRITE, 3, 0), 200);
}

// ---- the module API's resource access ---------------------------------------------------

TEST(Lwm2mResourceAccess, ProtectedObjectsPathsAndTypes) {
  static std::string server_text;
  uint8_t block[548] = {};
  block[24] = 3;
  Client c(lwm2mtest::standard_values(), block);
  Lwm2mPort port([](Lwm2mCorePort &p) {
    p.set_server_from_text = [](KiriStaticClient *, const char *t) {
      server_text = t;
      return 0;
    };
  });
  KiriStaticClient *client = Lwm2mCore_GetOwnerClient(c.context);
  const uint8_t *data = nullptr;
  int32_t length = 0;
  uint16_t type = 0;
  Lwm2mResPath lifetime = {1, 0, 1, LWM2M_RES_PATH_NONE};
  // The block still has full access off at this point. Object 1 is then refused with 1 before a
  // value is handed out, and the same read succeeds once the byte is set.
  EXPECT_EQ(ostrel_lwm2m_res_read(client, &lifetime, &data, &length, &type), 1);
  EXPECT_TRUE(Lwm2mPort::logged("Operation not allowed on Object 1"));
  block[363] = 1;  // full access
  ASSERT_EQ(ostrel_lwm2m_res_read(client, &lifetime, &data, &length, &type), 0);
  EXPECT_EQ(type, KiriResourceType_Integer);
  EXPECT_EQ(*reinterpret_cast<const int32_t *>(data), 20);
  // Lifetime holds a single value, so a path naming its resource instance 1 is answered with 6,
  // although the resource itself exists.
  Lwm2mResPath second = {1, 0, 1, 1};
  EXPECT_EQ(ostrel_lwm2m_res_check_path(client, &second), 6);
  EXPECT_TRUE(Lwm2mPort::logged("Not a multiple resource instance"));
  Lwm2mResPath trigger = {1, 0, 8, LWM2M_RES_PATH_NONE};
  EXPECT_EQ(ostrel_lwm2m_res_read(client, &trigger, &data, &length, &type), 1);  // type None
  EXPECT_EQ(ostrel_lwm2m_res_exec(client, &trigger), 0);
  // Server instance 4 does not exist, which gives 2 and so differs from the 1 for a resource that
  // is there but cannot be read.
  Lwm2mResPath absent = {1, 4, 1, LWM2M_RES_PATH_NONE};
  EXPECT_EQ(ostrel_lwm2m_res_read(client, &absent, &data, &length, &type), 2);

  // Writes: the working directory must be known; object 0 is a server text.
  const std::string text = "coaps://192.0.2.4:5684,1";
  Lwm2mResPath security = {0, 1, 0, LWM2M_RES_PATH_NONE};
  EXPECT_EQ(ostrel_lwm2m_res_write(client, &security, reinterpret_cast<const uint8_t *>(text.data()),
                                   static_cast<int32_t>(text.size()), 0, &type),
            5);
  Lwm2mCore_SetCurrentWorkingDir(c.context, 0);
  EXPECT_EQ(ostrel_lwm2m_res_write(client, &security, reinterpret_cast<const uint8_t *>(text.data()),
                                   static_cast<int32_t>(text.size()), 0, &type),
            0);
  // The hook receives the whole text, the ",1" included. Taking it apart is left to the hook,
  // which here does nothing but record it, so the URI of server 1 is unchanged below.
  EXPECT_EQ(server_text, text);
  char uri[64];
  Lwm2m_GetServerURI(c.context, 1, uri, sizeof uri);
  EXPECT_STREQ(uri, "coap://192.0.2.1:5683");  // no resource written
  const int32_t thirty = 30;
  EXPECT_EQ(ostrel_lwm2m_res_write(client, &lifetime, reinterpret_cast<const uint8_t *>(&thirty), 4, 0, &type), 0);
  EXPECT_EQ(Lwm2mServer_GetLifetime(c.context, 1), 30);
  block[363] = 0;
  // With full access off again a write is refused with 3, where a read in the same situation gave
  // 1.
  EXPECT_EQ(ostrel_lwm2m_res_write(client, &lifetime, reinterpret_cast<const uint8_t *>(&thirty), 4, 0, &type), 3);
}

}  // namespace
