// Handle lists.
#include "os_harness.h"
#include "ymra_list.h"

namespace {

int g_destroyed = 0;
// Once a destroy callback is set, the list no longer frees the item itself, so the callback has
// to.
void count_destroy(void *item) {
  g_destroyed++;
  ymra_os_free(item);
}

TEST(HandleList, ServiceListRefusesDuplicatesAndSurvivesDeinit) {
  EXPECT_EQ(ostest::run([] {
    // Static because the list keeps the pointer, not a copy. With no compare, items match by
    // address.
    static YMRA_LIST_CALLBACKS cb{nullptr, count_destroy};
    YMRA_HANDLE_LIST *l = nullptr;
    void *h = ymra_os_malloc(16);
    EXPECT_EQ(ymra_AddHandleIntoList(&l, &cb, h), 1);  // creates the list (0x09)
    ASSERT_NE(l, nullptr);
    // This call answers only 1 or 0, so a duplicate looks like any other failure; the -2 below and
    // the list status tell the reason.
    EXPECT_EQ(ymra_AddHandleIntoList(&l, &cb, h), 0);
    EXPECT_EQ(ymra_AddItemIntoList(l, h), -2);
    EXPECT_EQ(ymra_ListStatus(l), YMRA_LIST_DUPLICATE);
    EXPECT_EQ(ymra_GetListCount(l), 1);
    EXPECT_EQ(ymra_FindItemInList(l, h), 0);
    EXPECT_EQ(ymra_FindItemInList(l, l), -1);
    EXPECT_EQ(ymra_ListStatus(l), YMRA_LIST_NOT_FOUND);
    EXPECT_EQ(ymra_DeinitList(&l), -1);  // not empty: still usable
    EXPECT_EQ(ymra_GetItemFromList(l, 0), h);
    EXPECT_EQ(ymra_GetItemFromList(l, 1), nullptr);
    EXPECT_EQ(ymra_ListStatus(l), YMRA_LIST_NO_INDEX);
    // The answer is the number of items left, so 0 here means the list is now empty.
    EXPECT_EQ(ymra_DeleteItemFromList(l, 0), 0);
    EXPECT_EQ(g_destroyed, 1);  // flag 0x01 destroys through the callback
    EXPECT_EQ(ymra_DeleteItemFromList(l, 0), -1);
    EXPECT_EQ(ymra_ListStatus(l), YMRA_LIST_NO_INDEX);
    EXPECT_EQ(ymra_DeinitList(&l), 0);
    EXPECT_EQ(l, nullptr);
    // The successful deinit cleared l, so a second one finds no valid list (-2); a null address of
    // the pointer is told apart as -3.
    EXPECT_EQ(ymra_DeinitList(&l), -2);
    EXPECT_EQ(ymra_DeinitList(nullptr), -3);
  }), 0);
}

TEST(HandleList, SortedPullAndInvalidLists) {
  EXPECT_EQ(ostest::run([] {
    // Sorted without callbacks means ordered by address. The items are mere addresses inside one
    // block, which works because the list neither reads them nor, lacking the destroy flag, frees
    // them.
    YMRA_HANDLE_LIST *l = ymra_createList(YMRA_LIST_FLAG_SORTED, nullptr);
    ASSERT_NE(l, nullptr);
    char *base = static_cast<char *>(ymra_os_malloc(64));
    // Each add answers the index where the item landed: 0, 0, 2 and 1 for these four.
    for (int off : {30, 10, 50, 20}) EXPECT_GE(ymra_AddItemIntoList(l, base + off), 0);
    int prev = -1;
    for (int i = 0; i < 4; i++) {
      const int off = static_cast<char *>(ymra_GetItemFromList(l, i)) - base;
      EXPECT_GT(off, prev);
      prev = off;
    }
    EXPECT_EQ(ymra_PullItemFromList(l, 0), base + 10);  // unlinked, not destroyed
    EXPECT_EQ(ymra_GetListCount(l), 3);
    EXPECT_EQ(ymra_LockList(l), 0);
    // With 10 pulled the list holds 20, 30, 50, so 50 is at index 2.
    EXPECT_EQ(ymra_FindItemInList(l, base + 50), 2);  // the owner takes the lock again
    EXPECT_EQ(ymra_UnlockList(l), 0);
    EXPECT_EQ(ymra_ClearList(l), 0);  // no destroy flag: items stay with us
    ymra_FreeList(&l);
    EXPECT_EQ(l, nullptr);
    ymra_os_free(base);
    // Pointers outside the module-API pool are no lists.
    static YMRA_HANDLE_LIST fake{};
    // A list counts as valid only if its address belongs to the module-API pool. The refusal comes
    // before the item is looked at, and its value differs by call: -5, -1, -3, -2, 0 or null.
    YMRA_HANDLE_LIST *pf = &fake;
    EXPECT_EQ(ymra_GetListCount(&fake), 0);
    EXPECT_EQ(ymra_AddItemIntoList(&fake, base), -5);
    EXPECT_EQ(ymra_FindItemInList(&fake, base), -5);
    EXPECT_EQ(ymra_DeleteItemFromList(&fake, 0), -5);
    EXPECT_EQ(ymra_GetItemFromList(&fake, 0), nullptr);
    EXPECT_EQ(ymra_FindHandleInList(&fake, base), -1);
    EXPECT_EQ(ymra_LockList(&fake), -3);
    EXPECT_EQ(ymra_DeinitList(&pf), -2);
    YMRA_HANDLE_LIST *nl = ymra_createList(YMRA_LIST_FLAG_NO_LOCK, nullptr);
    // No mutex was created for this list, so -1 says there is nothing to lock, while -3 means no
    // valid list.
    EXPECT_EQ(ymra_LockList(nl), -1);
    ymra_FreeList(&nl);
  }), 0);
}

TEST(HandleList, FindByIdentityIgnoresCompare) {
  EXPECT_EQ(ostest::run([] {
    static YMRA_LIST_CALLBACKS cb{[](void *, void *) { return 0; }, nullptr};  // matches anything
    YMRA_HANDLE_LIST *l = ymra_createList(0, &cb);
    int a = 0, b = 0;
    ymra_AddItemIntoList(l, &a);
    ymra_AddItemIntoList(l, &b);
    // The compare accepts the first node, so the search for b stops at a.
    EXPECT_EQ(ymra_FindItemInList(l, &b), 0);
    EXPECT_EQ(ymra_FindHandleInList(l, &b), 1);
    // The identity search clears compare in the caller's own record while it holds the list's
    // mutex, then puts it back. Lists that share one record would see the gap.
    EXPECT_NE(cb.compare, nullptr);  // restored
    ymra_FreeList(&l);
  }), 0);
}

// Insertion by position: before the node at the index, at the tail for
// the count; a negative index or one beyond the count inserts nothing (a
// caller told -1 frees its item). A sorted list with a compare orders by
// the records' ids; a unique one refuses what it finds by value.
TEST(HandleList, InsertAtAddSortedAndFindIndex) {
  EXPECT_EQ(ostest::run([] {
    YMRA_HANDLE_LIST *l = ymra_createList(0, nullptr);
    ASSERT_NE(l, nullptr);
    int v[5] = {};
    struct Step {
      int item, index, answer;
    };
    // Each step's list afterwards, by item number.
    for (const Step &st : {Step{0, 0, 0}, Step{1, 1, 1}, Step{2, 0, 0}, Step{3, 2, 2}, Step{4, 5, -1}, Step{4, -1, -1}}) {
      EXPECT_EQ(st.answer, ymra_list_insert_at(l, &v[st.item], st.index)) << st.item << " at " << st.index;
      EXPECT_EQ(st.answer < 0 ? YMRA_LIST_NO_INDEX : YMRA_LIST_OK, ymra_ListStatus(l));
    }
    EXPECT_EQ(4, ymra_GetListCount(l)) << "nothing linked for a refused index";
    // The accepted steps build 0, then 0 1, then 2 0 1, then 2 0 3 1.
    const int order[4] = {2, 0, 3, 1};
    for (int i = 0; i < 4; i++) EXPECT_EQ(&v[order[i]], ymra_GetItemFromList(l, i)) << i;
    EXPECT_EQ(2, ymra_list_find_index(l, &v[3]));
    // Item 4 was refused twice, so it must not be found.
    EXPECT_EQ(-1, ymra_list_find_index(l, &v[4]));
    EXPECT_EQ(YMRA_LIST_NOT_FOUND, ymra_ListStatus(l));
    // Index 4 equals the count, so there is no node to insert before and the item goes last. The
    // unlocked form expects its caller to hold the lock; here no other task uses the list.
    EXPECT_EQ(4, ymra_list_insert_at_unlocked(l, &v[4], 4)) << "the tail";
    ymra_FreeList(&l);

    struct Rec {
      uint16_t id;
    };
    // The sign serves two purposes: 0 is a match for find and the unique check, below 0 places the
    // new item before the existing one.
    static YMRA_LIST_CALLBACKS by_id{[](void *key, void *item) {
                                       const int a = static_cast<Rec *>(key)->id, b = static_cast<Rec *>(item)->id;
                                       return a < b ? -1 : a > b ? 1 : 0;
                                     },
                                     nullptr};
    l = ymra_createList(YMRA_LIST_FLAG_SORTED | YMRA_LIST_FLAG_UNIQUE, &by_id);
    Rec r[4] = {{7}, {2}, {9}, {7}};
    // The ids go in as 7, then 2 before it, then 9 at index 2. The second 7 is a different record
    // but compares equal, so it is refused.
    EXPECT_EQ(0, ymra_list_add_sorted(l, &r[0]));
    EXPECT_EQ(0, ymra_list_add_sorted(l, &r[1]));
    EXPECT_EQ(2, ymra_list_add_sorted(l, &r[2]));
    EXPECT_EQ(-2, ymra_list_add_sorted(l, &r[3])) << "the same id";
    EXPECT_EQ(YMRA_LIST_DUPLICATE, ymra_ListStatus(l));
    // The record itself was never linked; index 1 is the other record with id 7.
    EXPECT_EQ(1, ymra_list_find_index(l, &r[3])) << "found by the compare";
    EXPECT_EQ(&r[1], ymra_GetItemFromList(l, 0));
    EXPECT_EQ(&r[2], ymra_GetItemFromList(l, 2));
    ymra_FreeList(&l);

    static YMRA_HANDLE_LIST fake{};
    EXPECT_EQ(-5, ymra_list_insert_at(&fake, &v[0], 0));
    EXPECT_EQ(-5, ymra_list_add_sorted(&fake, &v[0]));
    EXPECT_EQ(-5, ymra_list_find_index(&fake, &v[0]));
  }), 0);
}

}  // namespace
