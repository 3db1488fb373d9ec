// The circular list of ostrel_lwm2m_utils.h: walks go forward along next;
// appending walks to the tail rather than trusting the head's prev.
#include "ostrel_lwm2m_utils.h"

extern "C" {

void Lwm2mList_Init(Lwm2mList *node) {
  if (node) node->prev = node->next = node;
}

void Lwm2mList_AddTail(Lwm2mList *node, Lwm2mList *head) {
  if (!node || !head) return;
  Lwm2mList *tail = head;
  while (tail->next != head) tail = tail->next;
  node->prev = tail;
  node->next = head;
  tail->next = node;
  head->prev = node;
}

void Lwm2mList_Remove(Lwm2mList *node) {
  if (!node || node->next == node) return;
  node->prev->next = node->next;
  node->next->prev = node->prev;
  Lwm2mList_Init(node);
}

int32_t Lwm2mList_Count(const Lwm2mList *head) {
  if (!head) return 0;
  int32_t n = 0;
  for (const Lwm2mList *p = head->next; p != head; p = p->next) n++;
  return n;
}

}  // extern "C"
