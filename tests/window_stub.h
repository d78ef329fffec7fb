#pragma once

// Stands in for the loading window where the text handling runs without one: the relay's
// requests to hide it are counted, not carried out.
extern int hide_requests;
