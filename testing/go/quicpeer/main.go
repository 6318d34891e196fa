// Command quicpeer is the QUIC front end of the test tunnel server: it accepts QUIC connections
// on a loopback UDP port, takes one bidirectional stream per connection and bridges it to a TCP
// port (the tunnel server's), end of stream passed both ways. Without -backend it echoes the
// stream instead, for tests of the transport alone.
//
// Standard output: first {"event":"listening","transport":"quic","host":...,"port":...}, then one
// JSON event per line: client_hello (sni, alpn: the offered protocol list) for every ClientHello,
// bridge_failed when the backend cannot be reached, client_closed (code, reason) when a client
// closes a connection before it opened its stream. With -no-streams a client may open no stream.
// Ends on SIGTERM or when standard input closes.
package main

import (
	"context"
	"crypto/tls"
	"encoding/json"
	"errors"
	"flag"
	"io"
	"net"
	"os"
	"os/signal"
	"sync"
	"syscall"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var outMu sync.Mutex

func emit(event string, fields map[string]interface{}) {
	fields["event"] = event
	b, _ := json.Marshal(fields)
	outMu.Lock()
	os.Stdout.Write(append(b, '\n'))
	outMu.Unlock()
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "UDP address to listen on (loopback only)")
	certFile := flag.String("cert", "", "PEM certificate (chain) to serve")
	keyFile := flag.String("key", "", "PEM private key of the certificate")
	backend := flag.String("backend", "", "TCP address to bridge each stream to; empty: echo")
	noStreams := flag.Bool("no-streams", false, "allow clients no stream at all")
	flag.Parse()

	host, _, err := net.SplitHostPort(*listen)
	if ip := net.ParseIP(host); err != nil || ip == nil || !ip.IsLoopback() {
		fail("-listen must be a loopback address")
	}
	if *backend != "" {
		bhost, _, err := net.SplitHostPort(*backend)
		if ip := net.ParseIP(bhost); err != nil || ip == nil || !ip.IsLoopback() {
			fail("-backend must be a loopback address")
		}
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fail("certificate: " + err.Error())
	}
	tlsConf := &tls.Config{
		Certificates: []tls.Certificate{cert},
		GetConfigForClient: func(hello *tls.ClientHelloInfo) (*tls.Config, error) {
			alpn := hello.SupportedProtos
			if alpn == nil {
				alpn = []string{}
			}
			emit("client_hello", map[string]interface{}{"sni": hello.ServerName, "alpn": alpn})
			return nil, nil
		},
	}
	quicConf := &quic.Config{MaxIdleTimeout: 30 * time.Second}
	if *noStreams {
		quicConf.MaxIncomingStreams = -1
	}
	ln, err := quic.ListenAddr(*listen, tlsConf, quicConf)
	if err != nil {
		fail("listen: " + err.Error())
	}
	addr := ln.Addr().(*net.UDPAddr)
	emit("listening", map[string]interface{}{"transport": "quic", "host": addr.IP.String(), "port": addr.Port})

	go func() {
		for {
			conn, err := ln.Accept(context.Background())
			if err != nil {
				return
			}
			go serve(conn, *backend)
		}
	}()

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		io.Copy(io.Discard, os.Stdin)
		stop <- syscall.SIGTERM
	}()
	<-stop
	ln.Close()
}

func fail(msg string) {
	os.Stderr.WriteString("quicpeer: " + msg + "\n")
	os.Exit(2)
}

// serve bridges the connection's first stream. Once both directions have ended it waits for the
// client to close (so that what it sent last is delivered), at most a few seconds, then closes.
func serve(conn quic.Connection, backend string) {
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	stream, err := conn.AcceptStream(ctx)
	cancel()
	if err != nil {
		var appErr *quic.ApplicationError
		if errors.As(err, &appErr) && appErr.Remote {
			emit("client_closed", map[string]interface{}{"code": appErr.ErrorCode, "reason": appErr.ErrorMessage})
		}
		conn.CloseWithError(0, "")
		return
	}
	if backend == "" {
		io.Copy(stream, stream)
		stream.Close()
	} else {
		tcp, err := net.Dial("tcp", backend)
		if err != nil {
			emit("bridge_failed", map[string]interface{}{"error": err.Error()})
			stream.CancelRead(0)
			stream.CancelWrite(0)
			conn.CloseWithError(0, "")
			return
		}
		done := make(chan struct{})
		go func() {
			io.Copy(tcp, stream)
			tcp.(*net.TCPConn).CloseWrite()
			close(done)
		}()
		io.Copy(stream, tcp)
		stream.Close()
		<-done
		tcp.Close()
	}
	select {
	case <-conn.Context().Done():
	case <-time.After(5 * time.Second):
	}
	conn.CloseWithError(0, "")
}
