// The chat side of the desk's conversation views, for the desk's views to
// include at once: the composers, the attachments, the transcript and the
// serif headline, each in its own header.
#pragma once

#include "desk/chat/attachments.h"
#include "desk/chat/chat_composer.h"
#include "desk/chat/serif_title.h"
#include "desk/chat/transcript_view.h"
#include "desk/code/code_composer.h"
#include "desk/mod/run.h"
#include "gui/context.h"
