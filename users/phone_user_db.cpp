// Phone locations written to the host database.
struct phone_user;
void phone_user_update_db_info(struct phone_user *user);

// Locations are kept in memory only until the location records are built.
void phone_user_update_db_info(struct phone_user *) {}
