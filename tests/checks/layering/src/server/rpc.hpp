/*
 * Declares one function; the flagged includes in base all lead here.
 */
#pragma once
int rpc_calls();
