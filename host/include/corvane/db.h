/* The host database: persistent text values under keys "/family/key". */
#ifndef CORVANE_DB_H
#define CORVANE_DB_H

#ifdef __cplusplus
extern "C" {
#endif

/* Stores or replaces a value. A put that returned 0 survives a crash of the host. 0, or -1. */
int cvn_db_put(const char *family, const char *key, const char *value);
/* Copies the value (cut to valuelen - 1 bytes, always terminated) into `value`. 0 when the key
 * exists, -1 otherwise (value then holds ""). */
int cvn_db_get(const char *family, const char *key, char *value, int valuelen);
/* 0 when the key existed and is gone, -1 otherwise. */
int cvn_db_del(const char *family, const char *key);
/* Removes every key under "/family[/keytree]"; returns how many, or -1 on failure. */
int cvn_db_deltree(const char *family, const char *keytree);

/* One entry of a tree: `key` is the full path "/family/key"; `data` the value. Both are
 * NUL-terminated and writable in place (without growing). */
struct cvn_db_entry {
  struct cvn_db_entry *next;
  char *key;
  char *data;
};

/* The entries under "/family" (keytree NULL or "") or "/family/keytree", in key order, as a list
 * the caller frees with cvn_db_freetree; NULL when there are none. Only whole path segments
 * match: family "a" does not list "/ab/x". */
struct cvn_db_entry *cvn_db_gettree(const char *family, const char *keytree);
void cvn_db_freetree(struct cvn_db_entry *entry);

#ifdef __cplusplus
}
#endif

#endif
