"""The worker's job written the plain Python way, for the benchmark.

One consumer with manual acknowledgement and no prefetch limit, one delivery
at a time (decode, check, post, then ack or nack), a requests session that
keeps its connection. Same settings, same checks, same answers to the broker.
Runs under Debian's python3 with python3-pika and python3-requests.
"""
import json
import os
import sys
import time

import pika
import requests


def log(message):
    sys.stderr.write(time.strftime("%Y/%m/%d %H:%M:%S ") + message + "\n")
    sys.stderr.flush()


def fatal(message):
    log(message)
    sys.exit(1)


SETTINGS = {name: os.environ.get(name, "")
            for name in ("RABBITMQ_URL", "RABBITMQ_QUEUE", "API_BASE_URL", "API_WEATHER_ENDPOINT")}
for name, value in SETTINGS.items():
    if value == "":
        fatal(f"falha ao carregar as configurações: {name} não configurada")
QUEUE = SETTINGS["RABBITMQ_QUEUE"]
URL = SETTINGS["API_BASE_URL"].rstrip("/") + "/" + SETTINGS["API_WEATHER_ENDPOINT"].lstrip("/")

# Field, written key, kind. Keys are read without regard to case.
FIELDS = (
    ("cityName", "cityName", str),
    ("cityQueryKey", "cityQueryKey", str),
    ("temperature", "temperature", float),
    ("humidity", "humidity", float),
    ("windSpeed", "windSpeed", float),
    ("recordedAt", "RecordedAt", str),
)
BY_FOLDED_KEY = {field[0].casefold(): field for field in FIELDS}
KIND_NAMES = {str: "string", float: "number", bool: "bool", dict: "object", list: "array", int: "number"}


class DecodeError(Exception):
    pass


def decode(body):
    try:
        value = json.loads(body)
    except ValueError as error:
        raise DecodeError(str(error)) from None
    reading = {"cityName": "", "cityQueryKey": "", "temperature": 0.0, "humidity": 0.0, "windSpeed": 0.0,
               "recordedAt": ""}
    if value is None:
        return reading
    if not isinstance(value, dict):
        raise DecodeError(f"json: cannot unmarshal {KIND_NAMES.get(type(value), 'value')} into WeatherPayload")
    mismatch = None
    for key, member in value.items():
        field = BY_FOLDED_KEY.get(key.casefold())
        if field is None or member is None:
            continue
        name, written, kind = field
        if kind is float and isinstance(member, (int, float)) and not isinstance(member, bool):
            reading[name] = float(member)
        elif kind is str and isinstance(member, str):
            reading[name] = member
        elif mismatch is None:
            mismatch = DecodeError(f"json: cannot unmarshal {KIND_NAMES.get(type(member), 'value')} "
                                   f"into WeatherPayload.{written}")
    if mismatch is not None:
        raise mismatch
    return reading


def check(reading):
    if reading["cityName"] == "":
        return "cityName vazio no payload"
    if reading["cityQueryKey"] == "":
        return "cityQueryKey vazio no payload"
    if reading["temperature"] < -80 or reading["temperature"] > 80:
        return f"temperatura fora de faixa plausível: {reading['temperature']:.2f}"
    if reading["humidity"] < 0 or reading["humidity"] > 100:
        return f"umidade fora de faixa plausível: {reading['humidity']:.2f}"
    if reading["windSpeed"] < 0:
        return "velocidade do vento vazia no payload"
    if reading["recordedAt"] == "":
        return "recordedAt vazio no payload"
    return None


session = requests.Session()


def send(reading):
    body = json.dumps({
        "cityName": reading["cityName"],
        "cityQueryKey": reading["cityQueryKey"],
        "temperature": reading["temperature"],
        "humidity": reading["humidity"],
        "windSpeed": reading["windSpeed"],
        "RecordedAt": reading["recordedAt"],
    }, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    try:
        response = session.post(URL, data=body, headers={"Content-Type": "application/json"}, timeout=5)
    except requests.RequestException as error:
        return f'erro ao chamar API NestJS: Post "{URL}": {error}'
    if not 200 <= response.status_code <= 299:
        return f"API NestJS retornou status inesperado: {response.status_code}"
    return None


def on_message(channel, method, _properties, body):
    tag = method.delivery_tag
    try:
        reading = decode(body)
    except DecodeError as error:
        log(f"Erro ao desserializar mensagem da fila: {error}")
        channel.basic_nack(tag, multiple=False, requeue=False)
        return
    failure = check(reading) or send(reading)
    if failure is not None:
        log(f"Erro ao processar mensagem: {failure}")
        channel.basic_nack(tag, multiple=False, requeue=True)
        return
    try:
        channel.basic_ack(tag, multiple=False)
    except pika.exceptions.AMQPError as error:
        log(f"Erro ao confirmar ack da mensagem: {error}")


def main():
    try:
        connection = pika.BlockingConnection(pika.URLParameters(SETTINGS["RABBITMQ_URL"]))
    except pika.exceptions.AMQPError as error:
        fatal(f"falha ao iniciar consumer: falha ao conectar no RabbitMQ: {error!r}")
    channel = connection.channel()
    try:
        channel.queue_declare(QUEUE, durable=True, exclusive=False, auto_delete=False)
        channel.basic_consume(QUEUE, on_message, auto_ack=False)
    except pika.exceptions.AMQPError as error:
        fatal(f"falha ao iniciar consumer: falha ao declarar fila {QUEUE}: {error!r}")
    log(f"Worker aguardando mensagens na fila {QUEUE}...")
    try:
        channel.start_consuming()
    except pika.exceptions.AMQPError:
        pass
    log("Canal de consumo fechado.")
    for close in (channel.close, connection.close):
        try:
            close()
        except pika.exceptions.AMQPError:
            pass


if __name__ == "__main__":
    main()
