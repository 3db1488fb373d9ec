/*
 * The power-resource graph, in least form: named markers that drivers
 * define when they are up ("/init/rpm") and others can look for. Markers
 * are kept for good. Callable from any thread (not from an interrupt
 * handler).
 */
#ifndef NPA_H
#define NPA_H

#ifdef __cplusplus
extern "C" {
#endif

#define NPA_MAX_RESOURCE_NAME 64u

/* Defines the marker resource name (again: nothing changes). */
void npa_define_marker(const char *name);
/* 1 when a resource of that name is defined. */
int npa_resource_available(const char *name);

#ifdef __cplusplus
}
#endif
#endif
