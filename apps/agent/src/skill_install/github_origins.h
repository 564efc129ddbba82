// Where GitHub lives: the web host that links name, the contents API and the
// raw-content origin. Build settings (override with -D); tests point the two
// origins at a server on 127.0.0.1 through GitHubOrigins.
#pragma once

#ifndef BRINVEL_GITHUB_HOST
#define BRINVEL_GITHUB_HOST "github.com"
#endif
#ifndef BRINVEL_GITHUB_API
#define BRINVEL_GITHUB_API "https://api.github.com"
#endif
#ifndef BRINVEL_GITHUB_RAW
#define BRINVEL_GITHUB_RAW "https://raw.githubusercontent.com"
#endif
