#include "registration.h"

// The account dialogue arrives with the HTTP client.
void registerAccount() {}
