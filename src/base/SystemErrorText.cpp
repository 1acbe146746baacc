/*
 * Puts errno values and Asio error codes into Portuguese words. The error_code overload looks at
 * the category first, because a number means something only within its category: system errors go
 * to the errno overload, while stream and resolver errors are matched here. Whatever finds no
 * match falls through to a text with its number, so the caller gets a non-empty reason in every
 * case.
 */
#include "base/SystemErrorText.h"

#include <cerrno>

#include <asio/error.hpp>
#include <fmt/format.h>

namespace vx {

// Takes the value rather than reading errno, so a caller can save the code before cleaning up.
std::string systemErrorText(int errnum) {
    switch (errnum) {
    case EPERM:
        return "operação não permitida";
    case ENOENT:
        return "arquivo ou pasta inexistente";
    case EIO:
        return "erro de entrada e saída";
    // On Linux EWOULDBLOCK is the same number, so it is covered here and a case of its own would
    // not compile.
    case EAGAIN:
        return "recurso indisponível por ora";
    case ENOMEM:
        return "memória insuficiente";
    case EACCES:
        return "permissão negada";
    case EEXIST:
        return "já existe";
    case ENOTDIR:
        return "não é uma pasta";
    case EISDIR:
        return "é uma pasta";
    case EINVAL:
        return "argumento inválido";
    // ENFILE is the system-wide limit and EMFILE the process's own; both get the same words.
    case ENFILE:
    case EMFILE:
        return "arquivos abertos demais";
    case ENOSPC:
        return "sem espaço no disco";
    case EROFS:
        return "sistema de arquivos só de leitura";
    // Writing to a closed connection gives this, reading from one gives Asio's eof; the overload
    // below uses the same words for both.
    case EPIPE:
        return "o outro lado fechou a conexão";
    case ENAMETOOLONG:
        return "nome longo demais";
    case ENOTSOCK:
        return "não é um socket";
    case EMSGSIZE:
        return "mensagem grande demais";
    case EAFNOSUPPORT:
        return "tipo de endereço não suportado (IPv6 desligado?)";
    case EADDRINUSE:
        return "endereço já em uso";
    case EADDRNOTAVAIL:
        return "endereço indisponível neste computador";
    case ENETDOWN:
        return "rede fora do ar";
    case ENETUNREACH:
        return "rede inalcançável";
    case ECONNABORTED:
        return "conexão abortada";
    case ECONNRESET:
        return "conexão derrubada pelo outro lado";
    case ENOBUFS:
        return "sem espaço nos buffers de rede";
    case ENOTCONN:
        return "não conectado";
    case ETIMEDOUT:
        return "tempo esgotado";
    case ECONNREFUSED:
        return "conexão recusada";
    case EHOSTDOWN:
        return "computador fora do ar";
    case EHOSTUNREACH:
        return "computador inalcançável";
    case ECANCELED:
        return "cancelado";
    default:
        // Zero has no case either and comes out as "erro do sistema 0".
        return fmt::format("erro do sistema {}", errnum);
    }
}

std::string systemErrorText(const std::error_code& error) {
    const std::error_category& category = error.category();
    // Asio says the system's errors in a category of its own.
    if (category == std::system_category() || category == std::generic_category() ||
        category == asio::system_category())
        return systemErrorText(error.value());
    if (category == asio::error::get_misc_category()) {
        // Comparing with an Asio enumerator checks category as well as value, so these tests
        // cannot match an equal number from elsewhere.
        if (error == asio::error::eof) return "o outro lado fechou a conexão";
        if (error == asio::error::already_open) return "já aberto";
        if (error == asio::error::not_found) return "não encontrado";
    }
    // Resolver failures arrive in two categories: this one for the host name, the next for the
    // service or socket type.
    if (category == asio::error::get_netdb_category()) {
        if (error == asio::error::host_not_found) return "nome desconhecido";
        // A temporary failure, kept apart from an unknown name because trying again may succeed.
        if (error == asio::error::host_not_found_try_again)
            return "o nome não pôde ser resolvido agora";
        if (error == asio::error::no_data) return "o nome não tem endereço";
        if (error == asio::error::no_recovery) return "falha do servidor de nomes";
    }
    if (category == asio::error::get_addrinfo_category()) {
        if (error == asio::error::service_not_found) return "porta desconhecida";
        if (error == asio::error::socket_type_not_supported) return "tipo de socket não suportado";
    }
    // The category's name goes with the number, which would be ambiguous alone.
    return fmt::format("erro {} {}", category.name(), error.value());
}

} // namespace vx
