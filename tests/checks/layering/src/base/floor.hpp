/*
 * Declares one function and includes nothing, so it adds no dependency.
 */
#pragma once
int floor_value();
