#include "XMLParserManager.h"

#include <expat.h>
#include <syslog.h>

#include <cstdio>

#include "XMLParser.h"
#include "platform/core/Mutex.h"

namespace ravaviza::calix {

namespace {

struct Session {
    XMLParserManager* manager;
    XML_Parser parser;
    std::function<void(const char*, int)> trace;
};

}  // namespace

XMLParserManager& XMLParserManager::sharedInstance() {
    static XMLParserManager* instance = new XMLParserManager();  // lives for the whole process
    return *instance;
}

XMLParserManager::XMLParserManager(Trace trace) : trace_(std::move(trace)) {
    if (!trace_) trace_ = [](const std::string& line) { ::syslog(LOG_DEBUG, "%s", line.c_str()); };
}

void XMLParserManager::trace(const char* method, int line) {
    char text[256];
    std::snprintf(text, sizeof text, "%s [Line %d] ", method, line);
    trace_(text);
}

nlohmann::json XMLParserManager::parseDic() const {
    core::MutexLock lock(mutex_);
    return parseDic_;
}

std::string XMLParserManager::preElement() const {
    core::MutexLock lock(mutex_);
    return preElement_;
}

void XMLParserManager::parseXML(std::string_view data) {
    if (data.size() > XMLParseLimits{}.maxBytes) return;
    // Namespace processing: names arrive as "URI name prefix" (prefixes reported).
    XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
    if (!parser) return;
    XML_SetReturnNSTriplet(parser, 1);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    Session session{this, parser, nullptr};
    session.trace = [this](const char* method, int line) { trace(method, line); };
    XML_SetUserData(parser, &session);
    XML_SetElementHandler(
        parser,
        [](void* d, const XML_Char*, const XML_Char**) {
            auto& s = *static_cast<Session*>(d);
            s.trace("-[XMLParserManager parser:didStartElement:namespaceURI:qualifiedName:attributes:]",
                    __LINE__);
            core::MutexLock lock(s.manager->mutex_);
            s.manager->preElement_.clear();
        },
        [](void* d, const XML_Char*) {
            static_cast<Session*>(d)->trace(
                "-[XMLParserManager parser:didEndElement:namespaceURI:qualifiedName:]", __LINE__);
        });
    XML_SetCharacterDataHandler(parser, [](void* d, const XML_Char*, int) {
        static_cast<Session*>(d)->trace("-[XMLParserManager parser:foundCharacters:]", __LINE__);
    });
    XML_SetStartNamespaceDeclHandler(parser, [](void* d, const XML_Char*, const XML_Char*) {
        static_cast<Session*>(d)->trace("-[XMLParserManager parser:didStartMappingPrefix:toURI:]", __LINE__);
    });
    XML_SetEndNamespaceDeclHandler(parser, [](void* d, const XML_Char*) {
        static_cast<Session*>(d)->trace("-[XMLParserManager parser:didEndMappingPrefix:]", __LINE__);
    });
    // Any entity declaration ends the parse: with none declared, nothing can expand.
    XML_SetEntityDeclHandler(parser, [](void* d, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                        const XML_Char*, const XML_Char*, const XML_Char*) {
        XML_StopParser(static_cast<Session*>(d)->parser, XML_FALSE);
    });

    trace("-[XMLParserManager parserDidStartDocument:]", __LINE__);
    {
        core::MutexLock lock(mutex_);
        parseDic_ = nlohmann::json::object();
    }
    const bool ok = XML_Parse(parser, data.data(), static_cast<int>(data.size()), XML_TRUE) == XML_STATUS_OK;
    if (ok) {
        trace("-[XMLParserManager parserDidEndDocument:]", __LINE__);
    } else {
        trace("-[XMLParserManager parser:parseErrorOccurred:]", __LINE__);
    }
    XML_ParserFree(parser);  // the error is dropped
}

}  // namespace ravaviza::calix
