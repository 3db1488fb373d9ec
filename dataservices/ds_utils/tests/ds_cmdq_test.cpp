// The command thread: commands run in order, also those put from inside
// an execute and those past the advisory maximum; a command without an
// execute function is refused; one without a free function stays its
// owner's; the list falls back to the dummy head when emptied.
#include <gtest/gtest.h>

#include <vector>

#include "ds_cmdq.h"
#include "kernel_harness.h"
#include "memheap.h"

namespace {

struct Cmd {
  ds_cmd_t hdr;
  int id;
  std::vector<int> *out;
  ds_cmdq_info_t *q;
  bool freed;
};

void exec(ds_cmd_t *c, void *) {
  auto *cmd = reinterpret_cast<Cmd *>(c);
  cmd->out->push_back(cmd->id);
}
void exec_and_put(ds_cmd_t *c, void *d) {
  exec(c, d);
  auto *cmd = reinterpret_cast<Cmd *>(c);
  auto *more = new Cmd{{exec, [](ds_cmd_t *m, void *) { delete reinterpret_cast<Cmd *>(m); }, nullptr},
                       cmd->id + 100, cmd->out, cmd->q, false};
  EXPECT_EQ(ds_cmdq_put(cmd->q, &more->hdr), 0);
}
void mark_freed(ds_cmd_t *c, void *) { reinterpret_cast<Cmd *>(c)->freed = true; }

TEST(DsCmdq, RunsEveryCommandInOrder) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              ds_cmdq_info_t q;
              ASSERT_EQ(ds_cmdq_init(&q, 2, 120, "test_cmdq"), 0);
              std::vector<int> out;
              std::vector<Cmd> cmds(6);
              for (int i = 0; i < 6; i++)
                cmds[i] = {{i == 1 ? exec_and_put : exec, mark_freed, nullptr}, i, &out, &q, false};
              Cmd no_exec{{nullptr, mark_freed, nullptr}, 9, &out, &q, false};
              EXPECT_EQ(ds_cmdq_put(&q, &no_exec.hdr), -1);
              for (auto &c : cmds) ASSERT_EQ(ds_cmdq_put(&q, &c.hdr), 0);  // 6 > maximum 2: only warns
              Cmd keep{{exec, nullptr, nullptr}, 7, &out, &q, false};
              ASSERT_EQ(ds_cmdq_put(&q, &keep.hdr), 0);
              for (int i = 0; i < 100 && out.size() < 8; i++) zelt_sleep(1);
              EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5, 7, 101}));
              for (auto &c : cmds) EXPECT_TRUE(c.freed);
              EXPECT_FALSE(keep.freed);
              EXPECT_FALSE(no_exec.freed);
              EXPECT_EQ(q.nel, 0);
              EXPECT_EQ(q.tail, q.head);
              q.running = 0;
            }),
            0);
}

TEST(DsList, RemovingTheOnlyNodeReturnsTheTailToTheHead) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              ds_list_t *head = ds_list_create(nullptr);
              ASSERT_NE(head, nullptr);
              int a = 1, b = 2;
              ds_list_t *tail = ds_list_append(head, nullptr, &a);
              void *data = nullptr;
              ds_list_t *n = ds_list_remove_first(head, &tail, &data);
              EXPECT_EQ(data, &a);
              EXPECT_EQ(tail, head);
              EXPECT_EQ(n->next, nullptr);
              zelt_free(n);
              tail = ds_list_append(tail, nullptr, &b);  // links behind the dummy again
              EXPECT_EQ(head->next, tail);
              n = ds_list_remove_first(head, &tail, &data);
              EXPECT_EQ(data, &b);
              EXPECT_EQ(tail, head);
              zelt_free(n);
              EXPECT_EQ(ds_list_remove_first(head, &tail, &data), nullptr);
              zelt_free(head);
            }),
            0);
}

}  // namespace
