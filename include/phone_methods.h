// The phone API method registries (XML and JSON) and the method table that fills them.
#pragma once

struct cvo_container;

extern struct cvo_container *phone_methods_xml;
extern struct cvo_container *phone_methods_json;

// Creates both registries; 0, or -1 when either could not be created.
int phone_methods_create_xml(void);
int phone_methods_create_json(void);
void phone_methods_release(void);

int phone_method_internal_api_register(void);
int phone_method_internal_api_unregister(void);
int phone_method_internal_api_tests_register(void);
int phone_method_internal_api_tests_unregister(void);
